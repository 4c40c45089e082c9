/*
 * Helpers shared by the tests: per-test scratch directories, whole-file reads and writes, a
 * temporary FILE* whose contents can be read back, and a progress sink that records each call in
 * order.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quill::test {

std::filesystem::path fresh_dir(const std::string& name) {
    const char* base = std::getenv("QUILL_TEST_TMP");
    // An unset or empty QUILL_TEST_TMP falls back to <temp>/quill-tests.
    std::filesystem::path dir = base && *base
                                    ? std::filesystem::path(base)
                                    : std::filesystem::temp_directory_path() / "quill-tests";
    dir /= name;
    // Whatever an earlier run left under the same name is removed first, so each test starts
    // empty; both calls throw filesystem_error on failure.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CapturedStream::CapturedStream() : m_file(std::tmpfile()) {}

CapturedStream::~CapturedStream() {
    if (m_file)
        std::fclose(m_file);
}

std::string CapturedStream::text() const {
    std::fflush(m_file);
    // Writes leave the position at the end, so ftell gives the length; the seek back to the end
    // afterwards lets later writes keep appending.
    long end = std::ftell(m_file);
    std::string out(static_cast<std::size_t>(end < 0 ? 0 : end), '\0');
    std::rewind(m_file);
    std::size_t got = std::fread(out.data(), 1, out.size(), m_file);
    out.resize(got);
    std::fseek(m_file, 0, SEEK_END);
    return out;
}

void RecordingProgress::start(std::uint32_t maximum) {
    events.push_back({ProgressEvent::Kind::Start, maximum, {}});
}

void RecordingProgress::step(const char* text, std::uint64_t position) {
    // A null text is stored as "", since a std::string cannot be built from a null pointer.
    events.push_back({ProgressEvent::Kind::Step, position, text ? text : ""});
}

void RecordingProgress::end() {
    events.push_back({ProgressEvent::Kind::End, 0, {}});
}

} // namespace quill::test
