#include "cli/cli.h"

#include <cstdio>

int main(int argc, char** argv) {
    return quill::run_cli(argc, argv, stdout, stderr);
}
