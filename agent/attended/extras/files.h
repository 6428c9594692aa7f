// The viewer's side of the extra streams: peer, the handle on one session connection that
// every viewer client shares (call runs one request on a stream of its own), and Files, the
// client of the host's file service, which browses like LocalFiles (Storage) and copies both
// ways (Download, Upload).
//
// A peer is a plain value: the session's context, its connection and the connection's one
// pacer. After the session has ended every request fails with ErrSessionEnded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/attended/extras/pacer.h"
#include "agent/attended/extras/protocol.h"
#include "agent/attended/extras/store.h"
#include "base/context.h"

namespace quic {
class Connection;
class Stream;
}  // namespace quic

namespace attended {

class partFile;
class targetFolders;

// The most entries a listing or tree answer may add up to on the viewer.
inline constexpr size_t maxListed = 500000;
// The most bytes the answers of one listing or tree may add up to on the viewer.
inline constexpr int64_t maxListingBytes = int64_t(64) << 20;

struct peer {
  base::Context live;                      // ends when the session ends
  std::shared_ptr<quic::Connection> conn;  // extra streams are opened on it
  std::shared_ptr<filePacer> pace;         // shared by every client of the session

  using exchangeFunc = std::function<base::Error(const base::Context&, quic::Stream&)>;
  // Runs one request on a new stream: opens it (waiting for the host's stream limit), sends
  // the request, runs the exchange with a request context (ended by the caller's context,
  // the session's end or the return of call), ends the stream by the result. With
  // requestBytes, the request is not sent before the exchange but encoded there: the exchange
  // sends it itself, with its own first bytes or the end of the sending in the same write.
  base::Error call(const base::Context& ctx, const fileAsk& ask, const exchangeFunc& exchange,
                   base::Bytes* requestBytes = nullptr) const;
  // The error a finished request reports: ErrSessionEnded once the session or connection is
  // gone, the cancellation error once the request context ended, else streamProblem(err).
  base::Error problem(const base::Context& request, const base::Error& err) const;
};

// One progress report of a copy job.
struct CopyFailure {
  std::string Name;  // the item's relative target path, or the selected path
  base::Error Err;
};

struct CopyProgress {
  std::string Name;  // relative target path of the item last worked on
  int Files = 0;     // items finished
  int AllFiles = 0;  // items planned
  int64_t Bytes = 0;
  int64_t AllBytes = 0;
  int Skipped = 0;
  std::vector<CopyFailure> Failed;
  base::TimePoint updated{};  // when the last report was sent
};

// What to do when a target name is taken: "" (ask), "replace", "both" or "skip".
using Existing = std::string;

struct CopyOptions {
  // Asked when the target exists: there is the existing item, incoming the item copied.
  std::function<std::pair<Existing, bool>(const base::Context&, const Entry& there,
                                          const Entry& incoming)>
      Exists;
  std::function<void(const CopyProgress&)> Progress;
};

// The speed and remaining time of a copy over about the last 4 s. Not safe for concurrent use.
class CopyPace {
 public:
  // (0, 0) while speed and time are not known yet.
  std::pair<double, base::Duration> Add(const CopyProgress& p, base::TimePoint now);

 private:
  struct copyPoint {
    base::TimePoint at;
    int64_t bytes;
  };
  std::vector<copyPoint> points_;
};

// One planned unit of a copy job.
struct copyItem {
  std::string source;               // the selected path the item comes from
  std::vector<std::string> inside;  // names below source (empty for the selected item)
  std::vector<std::string> target;  // names below the destination folder
  Entry info;
};

// The client of the host's file service.
class Files final : public Storage {
 public:
  Files() = default;
  explicit Files(peer p) : p_(std::move(p)) {}

  base::Result<Folder> List(const base::Context& ctx, const std::string& path) override;
  base::Error MakeFolder(const base::Context& ctx, const std::string& path,
                         const std::string& name) override;
  base::Result<std::vector<Place>> Places(const base::Context& ctx) override;
  base::Error Remove(const base::Context& ctx, const std::string& path) override;
  base::Error Rename(const base::Context& ctx, const std::string& path,
                     const std::string& name) override;

  // Copies host items into a local folder.
  base::Result<CopyProgress> Download(const base::Context& ctx,
                                      const std::vector<std::string>& paths,
                                      const std::string& into, const CopyOptions& options);
  // Copies local items into a host folder.
  base::Result<CopyProgress> Upload(const base::Context& ctx, const std::vector<std::string>& paths,
                                    const std::string& into, const CopyOptions& options);

  // The whole tree below a host item: its top entry and every entry with a path.
  base::Error tree(const base::Context& ctx, const std::string& path, Entry& top,
                   std::vector<Entry>& entries);
  // Reads one answer and returns its error.
  static base::Error simple(const base::Context& ctx, quic::Stream& stream);

  const peer& link() const { return p_; }

 private:
  // The last step of an item that may run off its worker: placing a received file, which is
  // flushing it to disk (together with the flushes of other received files) and then, only
  // when that succeeded, giving it its name. The worker goes on with the next item meanwhile.
  struct laterFunc {
    partFile* part = nullptr;  // the received file whose flush this is
    std::function<base::Error()> flush;
    std::function<base::Error(const base::Error& flushed)> place;  // told the flush's result
    explicit operator bool() const { return bool(flush); }
  };
  // A job may leave its item's last step in *later; the item is done once that step is.
  using jobFunc = std::function<base::Result<std::optional<Entry>>(
      const base::Context&, const Existing&, const std::function<void(int64_t)>&, const copyItem&,
      laterFunc* later)>;
  // laneCount: the small files each worker keeps under way at once.
  base::Result<CopyProgress> copy(const base::Context& ctx, std::vector<copyItem> items,
                                  const CopyOptions& options, int laneCount, const jobFunc& job);
  base::Result<std::optional<Entry>> get(const base::Context& ctx, const std::string& into,
                                         const Existing& mode,
                                         const std::function<void(int64_t)>& report,
                                         const copyItem& item, targetFolders& folders,
                                         laterFunc* later);
  base::Result<std::optional<Entry>> put(const base::Context& ctx, const std::string& into,
                                         const Existing& mode,
                                         const std::function<void(int64_t)>& report,
                                         const copyItem& item);

  peer p_;
};

// The plan of one selected item: each file, each empty folder, and the top itself when it is
// an empty folder.
std::vector<copyItem> plan(const std::string& source, const Entry& top, std::vector<Entry> entries);

// Tasks that a viewer's service set-up starts (clipboard, chat); joined when the session half
// returns.
class serviceTasks {
 public:
  serviceTasks() = default;
  serviceTasks(const serviceTasks&) = delete;
  serviceTasks& operator=(const serviceTasks&) = delete;
  ~serviceTasks() { join(); }
  void go(std::function<void()> f) { threads_.emplace_back(std::move(f)); }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace attended
