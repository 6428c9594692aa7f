// What the agents' command and file tools compute on their own: the shortened output of a
// command, the agents' text of an access problem, and the paths, counts and times of the file
// answers. The tool handlers call them on their own tasks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "agent/attended/extras/files.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "client/internal/ui/agents/agent_records.h"

namespace ui {

// ---- commands and files ----

// Keeps the first and the last 30000 bytes written, and how many it dropped between them.
class shortened final : public base::Writer {
 public:
  static constexpr size_t keep = 30000;
  base::Result<size_t> Write(base::ByteView data) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string head_, tail_;
  int64_t lost_ = 0;
};

// The agents' text of an access problem of the host; other errors unchanged.
base::Error agentProblem(const base::Error& err);

// The path of the first place of kind "downloads" of a storage.
base::Result<std::string> downloads(const base::Context& ctx, attended::Storage& storage);
// The answer of a copy: its counts and the first 50 failures, or the error of a copy that
// failed as a whole.
base::Result<agentCopied> copied(const std::string& folder,
                                 const base::Result<attended::CopyProgress>& r);

// The path of an entry of a listed folder ("/" or "\" as the folder's path shows).
std::string entryPath(const std::string& folder, const std::string& name);
// A time of Unix milliseconds as local time, RFC 3339 without fractions.
std::string localTimeText(int64_t unixMilli);

}  // namespace ui
