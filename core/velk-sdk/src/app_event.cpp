/*
 * Queues app events between a sender and a receiver so that no contact holds up the others. Each
 * contact has a lane that keeps its events in order, and the lanes are served in turn; link events
 * stand apart and act as barriers that later lane events cannot pass. Frames are charged by the
 * memory they hold, against a bound for the whole channel and a share per contact, and one that
 * does not fit is dropped rather than waited for. One mutex guards all of this, and doorbells are
 * rung after it is released.
 */
#include "velk/sdk/app_event.h"

#include <cstdio>

namespace velk::sdk {

namespace {

// The allocator's own words beside each block it hands out.
constexpr std::size_t kAllocationOverhead = 16;

// Counts capacity, not size, since that is what the buffer holds: a capacity of 100 costs 116, an
// unallocated buffer 0.
template <typename Buffer>
std::size_t owned(const Buffer& buffer) {
  return buffer.capacity() == 0 ? 0 : buffer.capacity() + kAllocationOverhead;
}

// Whose events these are: one lane per contact, whatever route it names.
std::string contact_of(const PeerAddress& peer) {
  std::string key(peer.luid.begin(), peer.luid.end());
  key.push_back('>');
  key.append(peer.ruid.begin(), peer.ruid.end());
  return key;
}

bool of_the_link(const AppEvent& event) {
  return event.kind == AppEvent::Kind::LinkDown || event.kind == AppEvent::Kind::LinkUp;
}

}  // namespace

std::size_t event_cost(const AppEvent& event) {
  const PeerAddress& p = event.peer;
  // A string no larger than an empty one's capacity lives inside the object, which
  // sizeof(AppEvent) already counts.
  const std::size_t protocol =
      p.protocol.capacity() > std::string().capacity() ? p.protocol.capacity() + kAllocationOverhead : 0;
  return sizeof(AppEvent) + sizeof(std::uint64_t) + sizeof(std::size_t) + owned(event.data) + owned(p.luid) +
         owned(p.ruid) + owned(p.rhid) + owned(p.rsid) + protocol;
}

bool EventChannel::accepts_frame_locked(const std::string& contact, std::size_t cost) {
  const std::size_t bound = drained_ ? kEventQueueMaxBytes : kEventQueueBytes;
  if (frame_cost_ + cost > bound) {
    // Logs the 1st, 1001st, 2001st drop and so on, so a flood of frames does not become a flood of
    // lines.
    if (dropped_++ % 1000 == 0) {
      std::fprintf(stderr, "[velk-sdk] %zu bytes of peers' frames unread; frames dropped (%zu so far)\n",
                   frame_cost_, dropped_);
    }
    return false;
  }
  auto lane = lanes_.find(contact);
  const std::size_t held = lane == lanes_.end() ? 0 : lane->second.frame_cost;
  if (held + cost > kContactFrameShare) {
    if (contact_dropped_++ % 1000 == 0) {
      std::fprintf(stderr, "[velk-sdk] a contact's frames unread fill its %zu bytes; its frames dropped (%zu so far)\n",
                   kContactFrameShare, contact_dropped_);
    }
    return false;
  }
  return true;
}

bool EventChannel::cancels_last_locked(Lane& lane, const AppEvent& event) {
  // A route that came and went before anyone looked left nothing to do: a
  // contact flipping its service costs one waiting event, not one per flip.
  if (event.kind != AppEvent::Kind::PeerOffline || lane.events.empty()) return false;
  // Only the lane's last event counts: an arrival already followed by a frame stays, and so does
  // its departure.
  const AppEvent& last = lane.events.back().event;
  const PeerAddress& a = last.peer;
  const PeerAddress& b = event.peer;
  if (last.kind != AppEvent::Kind::PeerOnline || a.luid != b.luid || a.ruid != b.ruid || a.rhid != b.rhid ||
      a.rsid != b.rsid || a.protocol != b.protocol) {
    return false;
  }
  // The event removed is a PeerOnline, which was queued at cost 0, so the frame totals need no
  // change.
  lane.events.pop_back();
  --waiting_;
  return true;
}

bool EventChannel::send(AppEvent event) {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    // False means only that the receiver is gone; a dropped frame still returns true.
    if (receiver_closed_) return false;
    if (of_the_link(event)) {
      link_events_.push_back(Waiting{next_order_++, 0, std::move(event)});
    } else {
      const std::string contact = contact_of(event.peer);
      std::size_t cost = 0;
      if (event.kind == AppEvent::Kind::PeerFrame) {
        cost = event_cost(event);
        // Checked before the lane is made, so a refused frame leaves no empty lane behind.
        if (!accepts_frame_locked(contact, cost)) return true;
        frame_cost_ += cost;
      }
      auto lane = lanes_.try_emplace(contact).first;
      if (cancels_last_locked(lane->second, event)) {
        // pop_front_locked reads the front of every lane named in turns_, so an emptied lane must
        // leave both tables.
        if (lane->second.events.empty()) {
          lanes_.erase(lane);
          std::erase(turns_, contact);
        }
        return true;
      }
      // A contact enters turns_ only when its lane goes from empty to filled, so it stands there
      // once however many events wait.
      if (lane->second.events.empty()) turns_.push_back(contact);
      lane->second.frame_cost += cost;
      lane->second.events.push_back(Waiting{next_order_++, cost, std::move(event)});
    }
    ++waiting_;
    bell = bell_;
  }
  cv_.notify_all();
  if (bell) bell->ring();
  return true;
}

// Needs waiting_ > 0. Goes round the contacts once and takes the first lane event older than the
// oldest link event. With A's event 0, link event 1, B's event 2 and A's event 3, the calls return
// 0, 1, 2, 3: at the second call both lanes are behind the barrier, so the link event goes out.
AppEvent EventChannel::pop_front_locked() {
  --waiting_;
  const std::uint64_t barrier = link_events_.empty() ? UINT64_MAX : link_events_.front().order;
  for (std::size_t n = turns_.size(); n > 0; --n) {
    std::string contact = std::move(turns_.front());
    turns_.pop_front();
    auto lane = lanes_.find(contact);
    if (lane->second.events.front().order > barrier) {
      turns_.push_back(std::move(contact));
      continue;
    }
    Waiting next = std::move(lane->second.events.front());
    lane->second.events.pop_front();
    lane->second.frame_cost -= next.cost;
    if (lane->second.events.empty()) {
      lanes_.erase(lane);
    } else {
      // Back to the end of the line, so a contact with many events gives one per round.
      turns_.push_back(std::move(contact));
    }
    if (next.cost > 0) {
      frame_cost_ -= next.cost;
      room_cv_.notify_all();
    }
    return std::move(next.event);
  }
  // Reached when no lane event precedes the barrier; as something is waiting, it must be a link
  // event.
  AppEvent e = std::move(link_events_.front().event);
  link_events_.pop_front();
  return e;
}

std::optional<AppEvent> EventChannel::recv() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return waiting_ > 0 || sender_closed_; });
  // Events queued before the sender closed are still handed out; nothing comes back only once they
  // are gone.
  if (waiting_ == 0) return std::nullopt;
  return pop_front_locked();
}

std::optional<AppEvent> EventChannel::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [this] { return waiting_ > 0 || sender_closed_; });
  // Empty on a timeout as well as after the close; finished() tells the two apart.
  if (waiting_ == 0) return std::nullopt;
  return pop_front_locked();
}

void EventChannel::wait_for_room(std::size_t bound, const std::function<bool()>& must_read) {
  constexpr auto kCheck = std::chrono::milliseconds(2);
  std::unique_lock lock(mutex_);
  while (frame_cost_ >= bound && drained_ && !receiver_closed_) {
    // `must_read` runs unlocked, so it may call into the channel.
    lock.unlock();
    const bool go_on = must_read();
    lock.lock();
    if (go_on) return;
    // The short timeout has `must_read` asked again even if no room is made, and covers a notify
    // that came while the lock was released.
    room_cv_.wait_for(lock, kCheck);
  }
}

void EventChannel::set_drained(bool drained) {
  {
    std::lock_guard lock(mutex_);
    drained_ = drained;
  }
  // Waiters look at drained_ too, so they must check again when it changes.
  room_cv_.notify_all();
}

std::size_t EventChannel::queued_frame_cost() {
  std::lock_guard lock(mutex_);
  return frame_cost_;
}

std::optional<AppEvent> EventChannel::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

bool EventChannel::finished() {
  std::lock_guard lock(mutex_);
  return sender_closed_ && waiting_ == 0;
}

void EventChannel::close_sender() {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    bell = bell_;
  }
  cv_.notify_all();
  if (bell) bell->ring();
}

void EventChannel::set_doorbell(std::shared_ptr<Doorbell> bell) {
  {
    std::lock_guard lock(mutex_);
    // Hanging the same bell again does nothing, so a caller may do it before every take.
    if (bell_ == bell) return;
    bell_ = bell;
    if (waiting_ == 0 && !sender_closed_) return;
  }
  // Events sent before the bell was hung would otherwise wait a whole sleep.
  if (bell) bell->ring();
}

void EventChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  lanes_.clear();
  turns_.clear();
  link_events_.clear();
  // The counters are kept apart from the queues, so they are reset with them; zero cost also lets
  // wait_for_room return.
  waiting_ = 0;
  frame_cost_ = 0;
  room_cv_.notify_all();
}

}  // namespace velk::sdk
