#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/result.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/threads.h"

namespace agent::platform {

// Keys of queries that were started and have not returned yet. A query that hangs (a stalled
// network file system, a process whose memory lock is held) is not started again under the
// same key while it hangs, so hung queries never pile up threads.
class PendingQueries {
 public:
  bool TryBegin(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void End(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;  // guarded by mutex_
};

// Starts the task that runs a query and tells whether it started: the short tasks of the
// platform object's runtime::Threads (GoOn), or, for an owner that must outlive its queries
// (because they use what it owns), a starter that it waits for.
using QueryStarter = std::function<bool(std::string_view name, std::function<void()> body)>;

// Runs each query as a short-lived task of `threads`, which must outlive the queries.
inline QueryStarter GoOn(runtime::Threads& threads) {
  return [&threads](std::string_view name, std::function<void()> body) { return threads.Go(name, std::move(body)); };
}

struct DeadlineOptions {
  std::shared_ptr<PendingQueries> pending;  // with `key`: one query at a time under that key
  std::string key;
  QueryStarter start;  // required: a query without a starter does not run (EAGAIN)
};

// Runs `query` (a callable giving a Result) on a task of its own and waits at most `limit` for
// its result. After the limit it fails with ETIMEDOUT and the late result is dropped; while an
// earlier query under the same pending key has not returned, it fails at once with EBUSY; when
// the system refuses the task's thread, it fails at once with EAGAIN.
// `query` may outlive this call, so it must own or share everything it uses. `what` names the
// query in error messages.
template <typename Query>
auto QueryWithDeadline(std::string_view what, Duration limit, Query query, DeadlineOptions options)
    -> std::invoke_result_t<Query&> {
  using R = std::invoke_result_t<Query&>;

  // Ends the key once the query returned, or when its task is dropped without running (a
  // thread the system refused), so the key is never left taken.
  struct Ticket {
    std::shared_ptr<PendingQueries> pending;
    std::string key;
    std::once_flag once;
    void Release() {
      if (pending) std::call_once(once, [&] { pending->End(key); });
    }
    ~Ticket() { Release(); }
  };

  auto ticket = std::make_shared<Ticket>();
  if (options.pending) {
    if (!options.pending->TryBegin(options.key)) {
      return std::unexpected(Error{EBUSY, std::string(what) + ": an earlier query has not returned"});
    }
    ticket->pending = options.pending;
    ticket->key = options.key;
  }

  auto slot = std::make_shared<runtime::Channel<R>>(1);
  std::function<void()> body = [slot, ticket, query = std::move(query)]() mutable {
    R result = query();
    ticket->Release();
    slot->TrySend(std::move(result));
  };
  const std::string name = "query: " + std::string(what);
  const bool started = options.start && options.start(name, std::move(body));
  ticket.reset();
  if (!started) return std::unexpected(Error{EAGAIN, std::string(what) + ": no thread to run it"});

  // The limit bounds a real call into the system, so it is measured on the system's clock.
  runtime::SystemClock clock;
  if (auto result = slot->ReceiveFor(clock, limit)) return std::move(*result);
  return std::unexpected(
      Error{ETIMEDOUT, std::string(what) + ": no answer within " + std::to_string(limit.count()) + " ms"});
}

}  // namespace agent::platform
