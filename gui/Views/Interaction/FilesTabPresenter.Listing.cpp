// The listing half of the Files tab: selecting a folder as primary lists it
// (LoadDirectoryListAsync). A pool thread walks the payload and builds rows (entry offsets, see
// ListedFolder) and their search matches in batches of 256; the batches reach the list through
// posted steps, at most one a frame apart, each batch with one insertion; a last step sets the
// final count and applies a search typed meanwhile. The search box filters the rows listed so far.
#include <QLabel>
#include <QListView>
#include <QTimer>
#include <mutex>
#include <utility>

#include "gui/Services/KTreeCodec.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/LinkedToken.h"
#include "gui/Views/Interaction/UiPoster.h"

namespace kavel::gui {

// Lists a folder across two threads and discards the steps of a listing that has been replaced.
// LoadDirectoryListAsync raises the list generation and starts a worker, which pushes ListingBatch
// values into a mutex-guarded ListingFeed; DrainListing takes them out on the UI thread and feeds
// the model. Posted steps carry the two generations they started with and leave the widgets alone
// once either has moved on. The returned future normally finishes in the drain of the end batch,
// after the final status is set. A search that fires during a listing only sets m_rebuildPending,
// which that end batch picks up.
bool FilesTabPresenter::IsListingCurrent(std::uint64_t listGeneration, std::uint64_t snapshotGeneration) const {
    return m_listGeneration.load() == listGeneration && m_snapshotGeneration.load() == snapshotGeneration;
}

QFuture<void> FilesTabPresenter::LoadDirectoryListAsync(ManifestDirectoryNode* node) {
    return m_listGuard.RunLatest([=, this](CancellationToken token) -> QFuture<void> {
        // Returns before the generation is raised or the list emptied, so the rows on screen stay
        // as they are.
        if (!node || node->IsPlaceholder || m_shown.Workspace.isEmpty() || !m_treeModel->Root() ||
            !m_snapshotOperations) {
            return QtFuture::makeReadyFuture();
        }
        // Raising the number makes the pending steps of the previous listing stale. The snapshot
        // generation is only read, so that a change of snapshot also ends this listing.
        const std::uint64_t listGeneration = ++m_listGeneration;
        const std::uint64_t snapshotGeneration = m_snapshotGeneration.load();
        const LinkedToken linked = Link(token, m_snapshotOperations->Token());
        // The worker matches against this copy; text typed later is applied by the search tick or
        // the end batch.
        const QString search = m_searchText;

        // The start step (this runs on the UI thread).
        EmptyList();
        m_listingInProgress = true;
        m_status->setText(node->RelativePath.isEmpty() ? QStringLiteral("/") : node->RelativePath);
        SetListStatus(true, 0, 0);

        // The worker gets copies of the texts and never reads node, which belongs to the tree and
        // is used on the UI thread only.
        const QString ws = m_shown.Workspace;
        const QString hash = node->TreeHash;
        const QString folder = node->RelativePath;
        auto promise = StartedPromise();
        QFuture<void> done = promise->future();
        auto current = [this, listGeneration, snapshotGeneration] {
            return IsListingCurrent(listGeneration, snapshotGeneration);
        };
        const bool started = StartOrTell(m_filesTab, QStringLiteral("The files of folder \"") + folder + QStringLiteral("\" were not listed."),
                                         [=, this, reader = m_reader, poster = m_poster] {
            const CancellationToken cancel = linked.Token();
            // Widgets may be touched only on the UI thread, so the failure is posted. A stale
            // listing changes no widget but still finishes the promise, otherwise its waiter would
            // hang.
            auto fail = [&](const QString& text) {
                poster->Post([=, this] {
                    if (current()) {
                        m_listingInProgress = false;
                        m_listModel->Clear();
                        m_listStatus->clear();
                        m_status->setText(text);
                    }
                    promise->finish();
                });
            };
            try {
                const auto payload = reader->GetPayloadCached(ws, hash);
                cancel.ThrowIfCancellationRequested();
                if (!payload) return fail(QStringLiteral("(tree payload missing)"));
                std::uint8_t version = 0;
                std::int32_t count = 0;
                int position = 0;
                if (!KTreeCodec::TryReadHeader(*payload, version, count, position) || version != kTreePayloadVersion) {
                    return fail(QStringLiteral("(invalid KTREE payload)"));
                }

                // Rows are entry offsets into the payload (ListedFolder builds their texts when
                // shown), so the walk copies no text; a search is matched on the stored names.
                const auto listed = std::make_shared<const ListedFolder>(*payload, folder);
                const NameSearch needle(search);
                auto feed = std::make_shared<ListingFeed>();
                ListingBatch batch;
                std::int64_t total = 0;
                std::int64_t shown = 0;
                // exchange returns the flag's former value: the first batch schedules a drain, and
                // later ones join it until the drain finds the queue empty and clears the flag.
                // Both sides do this under the mutex, so no batch can slip in between the empty
                // test and the clearing and be left without a drain.
                auto push = [&](ListingBatch next) {
                    bool schedule = false;
                    {
                        std::lock_guard lock(feed->Mutex);
                        // The last batch is applied at once, even while a paced drain waits.
                        const bool last = next.Finished != nullptr;
                        feed->Batches.push_back(std::move(next));
                        schedule = !std::exchange(feed->DrainScheduled, true) || last;
                    }
                    if (schedule) poster->Post([=, this] { DrainListing(feed, listGeneration, snapshotGeneration); });
                };
                // Every entry takes at least 4 bytes, so a damaged count cannot ask for much.
                const std::int64_t expected =
                    std::min<std::int64_t>(std::max(count, 0), payload->size() / 4);
                auto startBatch = [&] {
                    batch.Folder = listed;
                    // Only a size hint for the model: a 400-byte payload that claims 1,000,000
                    // entries reserves room for 100.
                    batch.Expected = expected;
                    batch.AllMatch = needle.MatchesAll();
                    batch.Rows.reserve(kBatchSize);
                    if (!needle.MatchesAll()) batch.Matches.reserve(kBatchSize);
                };
                // Total is the running count including this batch. With batches of 256, 600 files
                // give totals of 256, 512 and 600.
                auto commit = [&] {
                    if (batch.Rows.isEmpty()) return;
                    if (needle.MatchesAll()) batch.Matches = batch.Rows;
                    total += batch.Rows.size();
                    shown += batch.Matches.size();
                    batch.Total = total;
                    // The exchange leaves a blank batch behind, so startBatch has to set folder,
                    // hint and mode again.
                    push(std::exchange(batch, ListingBatch{}));
                    startBatch();
                };
                startBatch();
                // A count that reads as negative holds no entries.
                TreePayloadCodec::TreeEntryEnumerator entries(count > 0 ? listed->Bytes()
                                                                        : std::span<const std::uint8_t>());
                TreePayloadCodec::TreeEntryRef entry;
                for (;;) {
                    cancel.ThrowIfCancellationRequested();
                    // The offset is taken before MoveNext, while it still points at the start of
                    // the entry about to be read; afterwards it would belong to the following one.
                    const auto offset = static_cast<std::int64_t>(entries.Offset());
                    if (!entries.MoveNext(entry)) break;
                    // Entries of other kinds are neither listed nor counted, so the total can be
                    // lower than Expected.
                    if (entry.Kind != TreeEntryKind::File && entry.Kind != TreeEntryKind::Symlink) continue;
                    batch.Rows.append(offset);
                    if (!needle.MatchesAll() && needle.Matches(entry.Name)) batch.Matches.append(offset);
                    if (batch.Rows.size() >= kBatchSize) commit();
                }
                commit();
                // The end batch has no rows and is recognised by Finished. It is sent for an empty
                // folder too, which then ends with "0 items" and a finished future.
                ListingBatch last;
                last.Total = total;
                last.Shown = shown;
                last.Finished = promise;
                push(std::move(last));
            } catch (const OperationCanceledError&) {
                // A newer listing or snapshot took over; its own steps decide what is shown.
            } catch (...) {
                promise->setException(std::current_exception());
                promise->finish();
            }
        });
        // Without a worker no later step would end the loading state, so it is undone here and the
        // future finished.
        if (!started) {
            m_listingInProgress = false;
            m_listModel->Clear();
            m_listStatus->clear();
            m_status->setText(QStringLiteral("(not listed)"));
            promise->finish();
        }
        return done;
    });
}

void FilesTabPresenter::DrainListing(const std::shared_ptr<ListingFeed>& feed, std::uint64_t listGeneration,
                                     std::uint64_t snapshotGeneration) {
    // Applies the batches that have arrived, for at most one time slice: the rest waits for a
    // zero timer, so input, painting and other timers run between slices of a huge listing.
    {
        std::lock_guard lock(feed->Mutex);
        // The end batch is pushed last, so looking at the back of the queue is enough to know that
        // the listing is complete.
        const bool last = !feed->Batches.empty() && feed->Batches.back().Finished;
        // LastDrain is invalid until a first drain has ended, so the first rows appear without
        // delay. While the timer waits, DrainScheduled stays true and ordinary batches post no
        // second drain.
        if (!last && feed->LastDrain.isValid() && feed->LastDrain.elapsed() < kListingFrameMs) {
            const int wait = static_cast<int>(kListingFrameMs - feed->LastDrain.elapsed());
            QTimer::singleShot(wait, this, [=, this] { DrainListing(feed, listGeneration, snapshotGeneration); });
            return;
        }
    }
    QElapsedTimer slice;
    slice.start();
    bool applied = false;
    for (;;) {
        ListingBatch batch;
        {
            std::lock_guard lock(feed->Mutex);
            if (feed->Batches.empty()) {
                feed->DrainScheduled = false;
                break;
            }
            if (slice.elapsed() >= kListingSliceMs) {
                // DrainScheduled stays true here because the timer continues the work; clearing it
                // would let the worker post a parallel drain.
                QTimer::singleShot(0, this, [=, this] { DrainListing(feed, listGeneration, snapshotGeneration); });
                break;
            }
            // Moved out under the lock and applied after it is released, so the worker is not held
            // up while the view takes the rows.
            batch = std::move(feed->Batches.front());
            feed->Batches.pop_front();
        }
        const bool current = IsListingCurrent(listGeneration, snapshotGeneration);
        if (batch.Finished) {
            if (current) {
                m_listingInProgress = false;
                m_total = batch.Total;
                // With a search waiting, the complete list is filtered by the current text;
                // otherwise the worker's own match count still holds.
                const std::int64_t visible = m_rebuildPending ? RebuildListViewOnUiThread(m_searchText) : batch.Shown;
                m_rebuildPending = false;
                SetListStatus(false, visible, batch.Total);
                // Keeps the step after the loop from writing "Loading..." over the final status.
                applied = false;
            }
            // Also finished for a stale listing, so that its waiter is released.
            batch.Finished->finish();
            continue;
        }
        // Stale batches are still taken off the queue, so the feed empties and the end batch is
        // reached.
        if (!current) continue;
        // ListedFolder is made once per listing, so the pointers differ only at its first batch;
        // calling Start again would drop the rows already added.
        if (m_listModel->Folder() != batch.Folder) m_listModel->Start(batch.Folder, batch.Expected, batch.AllMatch);
        m_listModel->Append(batch.Rows, batch.Matches);
        m_total = batch.Total;
        applied = true;
    }
    if (applied && IsListingCurrent(listGeneration, snapshotGeneration)) {
        SetListStatus(true, m_listModel->rowCount(), m_total);
    }
    // The pause is measured from the end of a drain, which leaves the event loop time even after a
    // long slice.
    feed->LastDrain.start();
}

void FilesTabPresenter::SetListStatus(bool inProgress, std::int64_t shown, std::int64_t total) {
    m_listStatus->setText(BuildListStatusText(inProgress, shown, total));
}

QString FilesTabPresenter::BuildListStatusText(bool inProgress, std::int64_t shown, std::int64_t total) {
    QString text = inProgress ? QStringLiteral("Loading... ") : QString();
    // 3 of 256 while loading reads "Loading... 3/256 items"; with equal counts just the total is
    // shown, as in "1,200 items".
    if (shown != total) text += FileListEntryView::FormatCount(shown) + QLatin1Char('/');
    return text + FileListEntryView::FormatCount(total) + QStringLiteral(" items");
}

bool FilesTabPresenter::MatchesSearch(const QString& name, const QString& search) {
    // " READ " is trimmed and matches "readme.md"; a blank search matches any name.
    const QString needle = search.trimmed();
    return needle.isEmpty() || name.contains(needle, Qt::CaseInsensitive);
}

int FilesTabPresenter::RebuildListViewOnUiThread(const QString& search) {
    // Cleared before filtering, since a row number may stand for another file afterwards. Filter
    // can also return without a reset, which would not clear it.
    if (m_list->selectionModel()) m_list->selectionModel()->clear();
    return m_listModel->Filter(NameSearch(search));
}

void FilesTabPresenter::OnSearchChanged(const QString& text) {
    m_searchText = text;
    // Starting a running timer restarts it, so fast typing filters once, with the latest text.
    m_searchDebounce->start();
}

void FilesTabPresenter::OnSearchDebounceTick() {
    m_searchDebounce->stop();
    // Filtering now would miss the rows still to come, so the search is left to the end batch and
    // the counts so far are shown.
    if (m_listingInProgress) {
        m_rebuildPending = true;
        SetListStatus(true, m_listModel->rowCount(), m_total);
        return;
    }
    SetListStatus(false, RebuildListViewOnUiThread(m_searchText), m_total);
}

} // namespace kavel::gui
