// Compiled with the engine's include root only; QUILL_PROBE_HEADER names the header to reach.
#include QUILL_PROBE_HEADER

int quill_layer_probe() {
    return 0;
}
