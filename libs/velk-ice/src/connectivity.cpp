// Connectivity checks (RFC 8445 section 7): the check list, paced checks and
// their retransmissions, answers to the peer's checks with the role-conflict
// rule, nomination, and keepalives on the selected pair.
#include <algorithm>

#include "agent_impl.h"

namespace velk::ice {

namespace {

// The smaller priority fills the high half, so a pair ranks by its weaker side first. The last bit
// tells which side was larger: (5, 3) gives 3 * 2^32 + 11 and (3, 5) gives 3 * 2^32 + 10.
uint64_t pair_priority(uint32_t controlling, uint32_t controlled) {
  return (uint64_t{std::min(controlling, controlled)} << 32) + 2 * uint64_t{std::max(controlling, controlled)} +
         (controlling > controlled ? 1 : 0);
}

}  // namespace

// The agent has one socket, so the remote address alone names a pair. The pointer may go stale
// when `pairs` grows and must not be kept across `add_remote`.
Pair* Agent::Impl::pair_for(const sockaddr_in& remote) {
  for (Pair& p : pairs)
    if (same_endpoint(p.remote.address, remote)) return &p;
  return nullptr;
}

namespace {

bool any_nominated(const std::vector<Pair>& pairs) {
  return std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.nominated; });
}

uint32_t local_priority(const Agent::Impl& a) {
  uint32_t best = candidate_priority(CandidateType::host, 65535);
  if (!a.local.empty()) best = a.local.front().priority;
  return best;
}

// Must run after a role change or a new remote candidate, as the two sides trade places in the
// formula.
void set_priorities(Agent::Impl& a) {
  uint32_t mine = local_priority(a);
  for (Pair& p : a.pairs)
    p.priority = a.controlling ? pair_priority(mine, p.remote.priority) : pair_priority(p.remote.priority, mine);
}

// Sends the first copy and the retransmissions, all with the same transaction. The user name
// starts with the peer's fragment and the peer's password is the key, as `on_request` verifies
// with its own. The fingerprint comes last because it covers the integrity attribute too.
void send_check(Agent::Impl& a, Pair& p, uint64_t now) {
  uint8_t buf[stun::kMaxMessage];
  stun::Writer w(buf, sizeof buf, stun::kMethodBinding, stun::kClassRequest, p.transaction);
  std::string username = a.remote_ufrag + ":" + a.ufrag;
  w.add_bytes(stun::kAttrUsername, username.data(), username.size());
  w.add_u32(stun::kAttrPriority, candidate_priority(CandidateType::prflx, 65535));
  w.add_u64(a.controlling ? stun::kAttrIceControlling : stun::kAttrIceControlled, a.tiebreaker);
  if (p.nominating) w.add_bytes(stun::kAttrUseCandidate, nullptr, 0);
  w.add_integrity(a.remote_pwd);
  w.add_fingerprint();
  if (size_t n = w.finish()) a.send_to(buf, n, p.remote.address);
  ++p.attempts;
  // The wait doubles from 250 ms, so with polls on time the six copies leave at 0, 250, 750, 1750,
  // 3750 and 7750 ms.
  p.next_send_ms = now + p.rto_ms;
  p.rto_ms *= 2;
}

// The new transaction makes late answers to an earlier check of this pair miss. Nomination leaves
// `state` at succeeded, so the pair goes on carrying data meanwhile.
void start_check(Agent::Impl& a, Pair& p, bool nominate, uint64_t now) {
  p.transaction = new_transaction();
  p.attempts = 0;
  p.rto_ms = kCheckRtoMs;
  p.triggered = false;
  if (nominate)
    p.nominating = true;
  else
    p.state = PairState::in_progress;
  send_check(a, p, now);
}

void choose_pair(Agent::Impl& a, Pair& p, uint64_t now) {
  // `p` must be an element of `pairs`, as the index comes from its place there. An index is kept
  // because, unlike a pointer, it stays right when the vector grows.
  a.selected = static_cast<int>(&p - a.pairs.data());
  a.next_keepalive_ms = now + kKeepaliveMs;
  a.set_state(p.nominated ? AgentState::completed : AgentState::connected);
}

// Before nomination the best working pair carries the data.
void reselect(Agent::Impl& a, uint64_t now) {
  Pair* best = nullptr;
  for (Pair& p : a.pairs) {
    if (p.nominated) return choose_pair(a, p, now);
    if (p.state == PairState::succeeded && (!best || p.priority > best->priority)) best = &p;
  }
  if (best) choose_pair(a, *best, now);
}

// An `error` of 0 means success and reports the address the request came from. The key is our own
// password, since the peer verifies answers with the one from our description.
void answer(Agent::Impl& a, const stun::Message& m, const sockaddr_in& to, uint16_t error) {
  uint8_t buf[stun::kMaxMessage];
  stun::Writer w(buf, sizeof buf, stun::kMethodBinding, error ? stun::kClassError : stun::kClassSuccess,
                 m.transaction);
  if (error)
    w.add_error(error, "Role Conflict");
  else
    w.add_xor_address(stun::kAttrXorMappedAddress, reinterpret_cast<const sockaddr*>(&to));
  w.add_integrity(a.pwd);
  w.add_fingerprint();
  if (size_t n = w.finish()) a.send_to(buf, n, to);
}

}  // namespace

void Agent::Impl::add_remote(const Candidate& c) {
  if (c.address.sin_port == 0 || c.address.sin_addr.s_addr == 0) return;
  if (Pair* known = pair_for(c.address)) {
    // A peer-reflexive guess learns what the peer's description says.
    if (known->remote.type == CandidateType::prflx && c.type != CandidateType::prflx) {
      known->remote = c;
      set_priorities(*this);
    }
    return;
  }
  if (pairs.size() >= kMaxPairs) return;
  Pair p;
  p.remote = c;
  pairs.push_back(p);
  set_priorities(*this);
}

// Needs only our own credentials, so it works before the peer's description is known; pairs made
// then wait until `run_checks` may start.
void Agent::Impl::on_request(const stun::Message& m, const uint8_t* data, size_t length, const sockaddr_in& from) {
  if (!stun::check_fingerprint(data, length, m) || !stun::check_integrity(data, length, m, pwd)) return;
  // The user name must be our fragment, a colon and more: with a fragment of 8 characters,
  // `username[8]` must be the colon. The size test comes first so that this index exists.
  if (m.username.size() <= ufrag.size() || m.username.substr(0, ufrag.size()) != ufrag ||
      m.username[ufrag.size()] != ':' || !m.priority || m.unknown_required)
    return;

  // Role conflict: the larger tie-breaker keeps (or takes) the controlling role.
  if (controlling && m.ice_controlling) {
    // With both sides controlling, our 9 against their 5 sends 487 and keeps our role; our 5
    // against their 9 makes us controlled, and the request is answered as usual.
    if (tiebreaker >= *m.ice_controlling) return answer(*this, m, from, stun::kErrorRoleConflict);
    controlling = false;
    set_priorities(*this);
  } else if (!controlling && m.ice_controlled) {
    if (tiebreaker < *m.ice_controlled) return answer(*this, m, from, stun::kErrorRoleConflict);
    controlling = true;
    set_priorities(*this);
  }
  // Answered before the pair is looked up, so the peer gets its reply even when the list is full.
  answer(*this, m, from, 0);

  Pair* p = pair_for(from);
  if (!p) {
    // The peer reached us from an address it never offered: a peer-reflexive
    // candidate, checked back like any other.
    Candidate c;
    c.foundation = "r" + std::to_string(pairs.size() + 1);
    c.type = CandidateType::prflx;
    c.priority = *m.priority;
    c.address = from;
    add_remote(c);
    p = pair_for(from);
    if (!p) return;
  }
  // The peer may nominate before our own check has succeeded; the flag then waits until
  // `on_check_answer` turns it into a nomination.
  if (m.use_candidate && !controlling) p->peer_nominated = true;
  if (p->state == PairState::succeeded) {
    if (p->peer_nominated && !p->nominated) {
      p->nominated = true;
      choose_pair(*this, *p, now());
    }
  } else if (p->state != PairState::in_progress) {
    p->state = PairState::waiting;
    p->triggered = true;
  }
}

void Agent::Impl::on_check_answer(const stun::Message& m, const uint8_t* data, size_t length,
                                  const sockaddr_in& from) {
  auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) {
    return (p.state == PairState::in_progress || p.nominating) && p.transaction == m.transaction;
  });
  if (it == pairs.end() || !have_remote) return;
  Pair& p = *it;
  if (!same_endpoint(from, p.remote.address)) return;
  if (!stun::check_integrity(data, length, m, remote_pwd)) return;
  if (m.fingerprint_at && !stun::check_fingerprint(data, length, m)) return;
  uint64_t t = now();

  if (m.cls == stun::kClassError) {
    // An empty `error_code` equals no number, so an error without a code takes the branches below.
    if (m.error_code == stun::kErrorRoleConflict) {
      // The peer holds the role we claimed: take the other and check again.
      controlling = !controlling;
      set_priorities(*this);
      p.nominating = false;
      if (p.state == PairState::in_progress) {
        p.state = PairState::waiting;
        p.triggered = true;
      }
    } else if (p.nominating) {
      p.nominating = false;
    } else {
      p.state = PairState::failed;
    }
    return;
  }
  if (m.xor_mapped && m.xor_mapped->ss_family == AF_INET) p.mapped = reinterpret_cast<const sockaddr_in&>(*m.xor_mapped);
  if (p.nominating) {
    p.nominating = false;
    p.nominated = true;
    return choose_pair(*this, p, t);
  }
  p.state = PairState::succeeded;
  if (p.peer_nominated && !controlling) p.nominated = true;
  reselect(*this, t);
}

// The wake-up time for `run_checks`, with UINT64_MAX for nothing due. A condition changed there
// needs its counterpart here, or the loop sleeps past the work.
uint64_t Agent::Impl::next_check_due() const {
  uint64_t due = UINT64_MAX;
  if (!have_remote) return due;
  bool settled = any_nominated(pairs);
  for (const Pair& p : pairs) {
    if (p.state == PairState::in_progress || p.nominating) due = std::min(due, p.next_send_ms);
    if (p.state == PairState::waiting && !settled) due = std::min(due, next_check_ms);
  }
  bool nominating = std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.nominating; });
  if (controlling && selected >= 0 && !settled && !nominating) due = std::min(due, next_check_ms);
  if (state == AgentState::connecting) due = std::min(due, connect_deadline_ms);
  if (selected >= 0) due = std::min(due, next_keepalive_ms);
  return due;
}

void Agent::Impl::run_checks(uint64_t now) {
  if (!have_remote || state == AgentState::failed) return;

  // Retransmissions follow each pair's own timer; only new checks are paced, at least 50 ms apart.
  for (Pair& p : pairs) {
    if (!(p.state == PairState::in_progress || p.nominating) || now < p.next_send_ms) continue;
    if (p.attempts < kCheckAttempts) {
      send_check(*this, p, now);
    } else if (p.nominating) {
      p.nominating = false;  // tried again on a later tick
    } else {
      p.state = PairState::failed;
    }
  }

  bool nominated = std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.nominated || p.nominating; });
  // Once a pair is nominated the other pairs are no longer checked.
  if (now >= next_check_ms && !any_nominated(pairs)) {
    // A triggered pair goes before an ordinary one whatever their priorities; priority decides
    // between two of the same sort.
    Pair* next = nullptr;
    for (Pair& p : pairs) {
      if (p.state != PairState::waiting) continue;
      if (!next || (p.triggered && !next->triggered) ||
          (p.triggered == next->triggered && p.priority > next->priority))
        next = &p;
    }
    if (next) {
      start_check(*this, *next, false, now);
      next_check_ms = now + kPacingMs;
    } else if (controlling && !nominated && selected >= 0) {
      // Reached only when no pair is waiting; checks still in flight do not hold it back.
      // `nominated` also covers a nomination in flight, so no second one starts beside it.
      start_check(*this, pairs[static_cast<size_t>(selected)], true, now);
      next_check_ms = now + kPacingMs;
    }
  }

  if (state == AgentState::connecting) {
    // `all_of` is true for an empty list, so without the first test an agent that knows no
    // candidates yet would fail at once instead of waiting until the deadline.
    bool all_failed = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) {
      return p.state == PairState::failed;
    });
    if (all_failed || now >= connect_deadline_ms) set_state(AgentState::failed);
  }

  if (selected >= 0 && now >= next_keepalive_ms) {
    uint8_t buf[stun::kHeaderSize + 8];
    // An indication asks for no answer, so nothing is tracked for it. Data sent meanwhile does not
    // put the timer off.
    stun::Writer w(buf, sizeof buf, stun::kMethodBinding, stun::kClassIndication, new_transaction());
    w.add_fingerprint();
    send_to(buf, w.finish(), pairs[static_cast<size_t>(selected)].remote.address);
    next_keepalive_ms = now + kKeepaliveMs;
  }
}

}  // namespace velk::ice
