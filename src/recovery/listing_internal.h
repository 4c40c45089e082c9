#pragma once

#include "engine/progress_sink.h"
#include "recovery/listing.h"

namespace quill::detail {

// Ends the busy cursor on every way out of a listing.
class BusyScope {
  public:
    explicit BusyScope(MessageListSink& list) : m_list(list) {}
    ~BusyScope() { m_list.set_busy(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    MessageListSink& m_list;
};

// Closes the previous store, opens `path` as the new current store and reports the end of
// loading at once for a store of another kind. The message store, or null when there is nothing
// to list.
// `chains`, when given, receives the chains of the recovery scan as it finds them.
inline dbx_file* open_current_store(ListingContext& context, const std::filesystem::path& path,
                                    int recover, ProgressSink& progress,
                                    DbxChainObserver* chains = nullptr) {
    context.current_store.reset();
    // The store is read, not mapped. The index of a store leads all over its file and its
    // objects and chains are read in small pieces, which the stream's window serves without a
    // page fault or pages to let go; the recovery scan goes through the whole file in large
    // views, which a read copies into one buffer that the processor's caches hold, several
    // times faster to search than the same bytes looked at through a mapping.
    context.current_store.reset(dbx_open(path, recover, &progress, context.console,
                                         DbxStream::Access::read, &context.running, chains));
    dbx_file* store = context.current_store.get();
    if (store && store->kind != DBX_KIND_MESSAGES) {
        progress.end();
        return nullptr;
    }
    return store;
}

} // namespace quill::detail
