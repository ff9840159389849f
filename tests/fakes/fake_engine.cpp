/*
 * Keeps every asked lookup in a pending list under one mutex until it is answered. A lookup leaves
 * the list through answer or fail, at once on the caller's thread, or through run, once an answer
 * scripted by answer_later has the same key. The mutex is released before the callback is called,
 * so a callback may ask further lookups of the same engine without deadlock. New lookups, new
 * scripted answers and wakes all signal one condition variable, on which run and wait_asked sleep.
 */
#include "fakes/fake_engine.h"

std::string dotted(const unsigned char* address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

void fake_engine::note_asked(asked_lookup lookup) {
  std::lock_guard<std::mutex> held(mutex_);
  (lookup.forward ? forward_asked_ : reverse_asked_)++;
  pending_.push_back(std::move(lookup));
  // A high-water mark: three lookups asked, one answered and one more asked leave it at 3, since
  // the list never held four.
  if (static_cast<int>(pending_.size()) > most_in_flight_)
    most_in_flight_ = static_cast<int>(pending_.size());
  changed_.notify_all();
}

void fake_engine::ask_reverse(const unsigned char* address, int, engine_done done, void* context) {
  note_asked({false, dotted(address), done, context});
}

void fake_engine::ask_forward(const char* name, int, engine_done done, void* context) {
  note_asked({true, name, done, context});
}

// Searches from the oldest and keeps the order of the rest, so when one key was asked twice, two
// answers reach the two askers in the order they asked.
bool fake_engine::take_pending(const std::string& key, asked_lookup* lookup) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].key == key) {
      *lookup = pending_[i];
      pending_.erase(pending_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

// The callback gets pointers into texts and answer, which last only for this call, so it must copy
// what it keeps. The count is of names for a reverse lookup and of 4-byte groups for a forward
// one: 8 address bytes count as 2.
void fake_engine::hand(const asked_lookup& lookup, const scripted& answer) {
  std::vector<const char*> texts;
  for (const std::string& name : answer.names)
    texts.push_back(name.c_str());
  engine_answer given = {
      answer.status, static_cast<int>(lookup.forward ? answer.addresses.size() / 4 : texts.size()),
      texts.data(), answer.addresses.data(), answer.failure};
  lookup.done(lookup.context, &given);
}

bool fake_engine::answer(const std::string& key, engine_status status,
                         std::vector<std::string> names, std::vector<unsigned char> addresses) {
  asked_lookup lookup;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (!take_pending(key, &lookup))
      return false;
  }
  hand(lookup, {key, status, std::move(names), std::move(addresses), engine_failure::failed});
  return true;
}

bool fake_engine::fail(const std::string& key, engine_failure failure) {
  asked_lookup lookup;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (!take_pending(key, &lookup))
      return false;
  }
  hand(lookup, {key, engine_status::try_again, {}, {}, failure});
  return true;
}

void fake_engine::answer_later(const std::string& key, engine_status status,
                               std::vector<std::string> names,
                               std::vector<unsigned char> addresses) {
  std::lock_guard<std::mutex> held(mutex_);
  later_.push_back({key, status, std::move(names), std::move(addresses), engine_failure::failed});
  changed_.notify_all();
}

void fake_engine::run(int64_t wait_ms) {
  last_wait_ms_ = wait_ms;
  std::vector<std::pair<asked_lookup, scripted>> ready;
  {
    std::unique_lock<std::mutex> held(mutex_);
    auto answerable = [&] {
      for (const scripted& answer : later_) {
        for (const asked_lookup& lookup : pending_) {
          if (lookup.key == answer.key)
            return true;
        }
      }
      return false;
    };
    // A wake that came before this run still counts, because woken_ stays set until a run clears
    // it.
    auto until = [&] { return woken_ || answerable(); };
    if (wait_ms < 0)
      changed_.wait(held, until);
    else
      changed_.wait_for(held, std::chrono::milliseconds(wait_ms), until);
    woken_ = false;
    // Each scripted answer serves one lookup. One whose key is not pending stays for a later run,
    // and i moves on only then, because an erase shifts the next answer into place i.
    for (size_t i = 0; i < later_.size();) {
      asked_lookup lookup;
      if (take_pending(later_[i].key, &lookup)) {
        ready.push_back({lookup, later_[i]});
        later_.erase(later_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (const auto& answer : ready)
    hand(answer.first, answer.second);
}

void fake_engine::wake() {
  std::lock_guard<std::mutex> held(mutex_);
  woken_ = true;
  changed_.notify_all();
}

bool fake_engine::wait_asked(int count) {
  std::unique_lock<std::mutex> held(mutex_);
  // Counts lookups already answered too, as these totals never fall.
  return changed_.wait_for(held, std::chrono::seconds(5),
                           [&] { return reverse_asked_ + forward_asked_ >= count; });
}

std::vector<fake_engine::asked_lookup> fake_engine::pending() {
  std::lock_guard<std::mutex> held(mutex_);
  return pending_;
}

int fake_engine::reverse_asked() {
  std::lock_guard<std::mutex> held(mutex_);
  return reverse_asked_;
}

int fake_engine::forward_asked() {
  std::lock_guard<std::mutex> held(mutex_);
  return forward_asked_;
}

int fake_engine::most_in_flight() {
  std::lock_guard<std::mutex> held(mutex_);
  return most_in_flight_;
}
