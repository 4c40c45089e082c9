// The store writer on a large export: N messages (200,000 by default) of the shape a recovered
// mailbox has, written into one folder, with the time taken and the peak resident memory.
//
//   pst_writer_bench OUT.pst [COUNT]
//
// Every twentieth message carries a 20 KB attachment, every thousandth one of 1 MB; bodies are
// 2 KB of text with an HTML twin.
#include "export/mapi/mapi_message.h"
#include "export/pst/pst_writer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>

namespace {

using namespace quill;

// Produces a repeatable text of exactly `size` bytes from a linear congruential generator, so the
// same seed always gives the same text. When bits 28–29 of the new seed are zero the word is "mail
// "; otherwise it is word (seed >> 16) % 7. This makes "mail " more common than the rest. The text
// is finally cut to `size`.
std::string filler(std::size_t size, unsigned seed) {
    static const char* words[] = {"mail ",   "store ", "recovered ", "message ",
                                  "folder ", "old ",   "archive "};
    std::string out;
    while (out.size() < size)
        out += words[(seed = seed * 1103515245u + 12345u) >> 28 & 3u ? (seed >> 16) % 7 : 0];
    out.resize(size);
    return out;
}

// Builds message i with sender, two To recipients, two times, headers, a 2 KB plain body and an
// HTML copy, plus attachments on the schedule below.
mapi::Message make_message(int i, const std::string& attachment_20k,
                           const std::string& attachment_1m) {
    mapi::Message m;
    const std::string n = std::to_string(i);
    m.props.set_string(mapi::PR_SUBJECT, "Recovered message number " + n);
    m.props.set_string(mapi::PR_SENDER_NAME, "Sender " + n);
    m.props.set_string(mapi::PR_SENDER_EMAIL_ADDRESS, "sender" + n + "@example.com");
    m.props.set_string(mapi::PR_SENDER_ADDRTYPE, "SMTP");
    m.props.set_string(mapi::PR_SENT_REPRESENTING_NAME, "Sender " + n);
    m.props.set_string(mapi::PR_SENT_REPRESENTING_EMAIL_ADDRESS, "sender" + n + "@example.com");
    m.props.set_string(mapi::PR_DISPLAY_TO, "Receiver One; Receiver Two");
    // Messages are one minute apart, and delivery is 5 seconds after submission.
    m.props.set_time(mapi::PR_CLIENT_SUBMIT_TIME, mapi::filetime_from_unix(1000000000 + i * 60));
    m.props.set_time(mapi::PR_MESSAGE_DELIVERY_TIME,
                     mapi::filetime_from_unix(1000000000 + i * 60 + 5));
    m.props.set_string(mapi::PR_INTERNET_MESSAGE_ID, "<" + n + "@bench.example.com>");
    m.props.set_string(mapi::PR_TRANSPORT_MESSAGE_HEADERS,
                       "Received: from example.com\r\nSubject: Recovered\r\n");
    // Seeding with i gives each message a different body, yet the same body from run to run.
    const std::string body = filler(2048, static_cast<unsigned>(i));
    m.props.set_string(mapi::PR_BODY, body);
    m.props.set_string(mapi::PR_HTML, "<html><body><pre>" + body + "</pre></body></html>");
    m.props.set_int32(mapi::PR_MESSAGE_FLAGS, mapi::MSGFLAG_READ);
    for (const char* who : {"one", "two"}) {
        mapi::Recipient r;
        r.props.set_int32(mapi::PR_RECIPIENT_TYPE, mapi::MAPI_TO);
        r.props.set_string(mapi::PR_DISPLAY_NAME, std::string("Receiver ") + who);
        r.props.set_string(mapi::PR_EMAIL_ADDRESS, std::string(who) + "@example.org");
        r.props.set_string(mapi::PR_ADDRTYPE, "SMTP");
        m.recipients.push_back(std::move(r));
    }
    auto attach = [&](const std::string& bytes) {
        mapi::Attachment a;
        a.props.set_string(mapi::PR_ATTACH_LONG_FILENAME, "file" + n + ".bin");
        a.props.set_string(mapi::PR_ATTACH_MIME_TAG, "application/octet-stream");
        a.props.set_string(mapi::PR_ATTACH_DATA_BIN, bytes);
        m.attachments.push_back(std::move(a));
    };
    // Multiples of 1000 are also multiples of 20, so message 0, 1000, 2000, … carry both the 20 KB
    // and the 1 MB attachment.
    if (i % 20 == 0)
        attach(attachment_20k);
    if (i % 1000 == 0)
        attach(attachment_1m);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.pst [COUNT]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 200000;
    // Both attachment texts are made once, before the clock starts, so generating them is not part
    // of the measured time.
    const std::string attachment_20k = filler(20 * 1024, 7);
    const std::string attachment_1m = filler(1024 * 1024, 11);

    const auto start = std::chrono::steady_clock::now();
    auto writer = pst::PstWriter::create(out, "Quillomarent_BENCH.PST");
    if (!writer) {
        std::fprintf(stderr, "%s\n", writer.error().detail.c_str());
        return 1;
    }
    const auto folder =
        (*writer)->add_folder((*writer)->ipm_subtree(), "Recovery Folder", "IPF.Note");
    if (!folder) {
        std::fprintf(stderr, "%s\n", folder.error().detail.c_str());
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        if (auto added =
                (*writer)->add_message(*folder, make_message(i, attachment_20k, attachment_1m));
            !added) {
            std::fprintf(stderr, "message %d: %s\n", i, added.error().detail.c_str());
            return 1;
        }
    }
    // The time before finish() is kept so that the finish step can be reported apart from the
    // total.
    const auto written = std::chrono::steady_clock::now();
    if (Status finished = (*writer)->finish(); !finished) {
        std::fprintf(stderr, "%s\n", finished.error().detail.c_str());
        return 1;
    }
    const auto end = std::chrono::steady_clock::now();
    // ru_maxrss is divided by 1024 to give MiB, reading it as kibibytes, the unit Linux reports.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double total = std::chrono::duration<double>(end - start).count();
    const double finish = std::chrono::duration<double>(end - written).count();
    std::printf("messages %d  file %.1f MiB  time %.2f s (finish %.2f s)  %.0f messages/s  peak "
                "RSS %.1f MiB\n",
                count, static_cast<double>(std::filesystem::file_size(out)) / 1048576.0, total,
                finish, count / total, static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
