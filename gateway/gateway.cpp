/*
 * Simulates the far end of a serial line using two threads. A reader thread copies port bytes into
 * a shared input buffer and sets a wake event. A protocol thread loops: it ends expired waits,
 * parses input byte by byte, runs scheduled work and writes due output chunks, then sleeps until
 * the nearest deadline. Incoming frames get ACK or NAK chunks, complete poll pairs queue reply
 * telegrams, and queued telegrams go out as ENQ, telegram, EOT sequences, each awaiting an ACK.
 * State shared with caller threads is guarded by mu_; the frame being parsed and the call stage
 * belong to the protocol thread. Start() validates and copies the configuration before either
 * thread runs, and Stop() joins both.
 */
#include "gateway.h"

#include <algorithm>
#include <limits>

namespace gateway {
namespace {

// Returned by NextDeadline when nothing is pending; ProtocolLoop then waits on the event without a
// time-out.
constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();
// Stack size passed to StartThread for both the reader and the protocol thread.
constexpr std::size_t kThreadStack = 256 * 1024;
// Upper bound of one read; the reader's buffer lives on its stack.
constexpr uint32_t kReadChunk = 512;

// An empty code marks a station that answers no polls; any length other than 0 or 5 is rejected by
// Start() and SetReplyCode().
bool IsReplyCode(const std::string &code) {
  return code.empty() || code.size() == 5;
}

}  // namespace

// Any value outside the enum falls through to "?".
const char *OutcomeName(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::Delivered:
      return "delivered";
    case SendOutcome::NoAckToEnq:
      return "no ACK to ENQ";
    case SendOutcome::NoAckToTelegram:
      return "no ACK to telegram";
    case SendOutcome::NoAckToEot:
      return "no ACK to EOT";
    case SendOutcome::Refused:
      return "refused with NAK";
    case SendOutcome::Abandoned:
      return "abandoned (silent)";
  }
  return "?";
}

// The port is borrowed, so ownsPort_ stays false and the destructor leaves it open.
Gateway::Gateway(Config config, platform::Handle port) : config_(std::move(config)), port_(port) {
  wake_ = platform::CreateEvent(false, false);
}

Gateway::Gateway(Config config, const std::string &device) : config_(std::move(config)) {
  port_ = platform::SerialOpen(device.c_str());
  // Ownership is taken only when the open succeeded, so the destructor never closes a null handle.
  ownsPort_ = port_ != nullptr;
  wake_ = platform::CreateEvent(false, false);
}

Gateway::~Gateway() {
  // Threads are joined first so neither touches the event or the port after they are closed.
  Stop();
  if (wake_ != nullptr) platform::CloseEvent(wake_);
  if (ownsPort_) platform::SerialClose(port_);
}

bool Gateway::Start() {
  // Every check below returns before any state changes, so a rejected configuration leaves the
  // gateway unstarted.
  if (started_ || port_ == nullptr || wake_ == nullptr) return false;
  if (!IsReplyCode(config_.defaultReplyCode)) return false;
  for (const auto &[station, code] : config_.replyCodes) {
    if (station.size() != 3 || !IsReplyCode(code)) return false;
  }
  for (const std::string &text : config_.states) {
    if (!IsTelegramText(text)) return false;
  }
  for (const ScenarioEntry &entry : config_.scenario) {
    if (!IsTelegramText(entry.text)) return false;
  }
  for (const TimedAction &action : config_.actions) {
    if (!action.run) return false;
  }
  for (const TextAnswer &answer : config_.answers) {
    if (!answer.run) return false;
  }
  actions_ = config_.actions;
  // A stable sort keeps actions of equal offset in the order given.
  std::stable_sort(
      actions_.begin(), actions_.end(),
      [](const TimedAction &a, const TimedAction &b) { return a.offsetMs < b.offsetMs; });
  {
    std::lock_guard<std::mutex> lock(mu_);
    replyCodes_.insert(config_.replyCodes.begin(), config_.replyCodes.end());
    for (const std::string &text : config_.states) {
      // Keyed by characters 1-3 (station) and character 0 (type): a text starting "A123" goes
      // under station "123", type 'A'.
      states_[{text.substr(1, 3), text[0]}].push_back(text);
    }
    scenario_ = config_.scenario;
    std::stable_sort(
        scenario_.begin(), scenario_.end(),
        [](const ScenarioEntry &a, const ScenarioEntry &b) { return a.offsetMs < b.offsetMs; });
  }

  // Reads ask only for bytes already waiting; the total time-out is a guard
  // so that a read can never hold the reader beyond one slice.
  platform::SerialTimeouts timeouts;
  // At least 1 ms, so a zero slice still gives a bounded read.
  timeouts.readTotalConstant = std::max<uint32_t>(1, config_.readSliceMs);
  platform::SerialSetTimeouts(port_, timeouts);

  started_ = true;
  // All scenario and action offsets count from this time; starting lastWriteMs_ here puts the
  // first keep-alive keepAliveMs after Start().
  startMs_ = platform::NowMs();
  lastWriteMs_ = startMs_;
  lastInputMs_ = startMs_;
  // The reader is started only if the protocol thread was; if either failed, Stop() joins
  // whichever one runs, since started_ is already true.
  protocol_ = platform::StartThread(&Gateway::ProtocolThread, this, kThreadStack, nullptr);
  if (protocol_ != nullptr) {
    reader_ = platform::StartThread(&Gateway::ReaderThread, this, kThreadStack, nullptr);
  }
  if (reader_ == nullptr) {
    Stop();
    return false;
  }
  return true;
}

void Gateway::Stop() {
  // exchange makes the body run once; a later call, such as the destructor's, returns at once.
  // stop_ is never reset, so the gateway cannot run again.
  if (!started_ || stop_.exchange(true)) return;
  Wake();
  // Both loops look at stop_ at least once per read slice or wake-up, so
  // these joins end within one slice.
  for (platform::Handle *thread : {&protocol_, &reader_}) {
    if (*thread == nullptr) continue;
    platform::JoinThread(*thread, platform::kInfinite);
    platform::CloseThread(*thread);
    *thread = nullptr;
  }
}

void Gateway::Wake() {
  if (wake_ != nullptr) platform::SetEvent(wake_);
}

uint32_t Gateway::ReaderThread(void *self) {
  // Static entry points for StartThread; the gateway is passed as the thread argument.
  static_cast<Gateway *>(self)->ReadLoop();
  return 0;
}

uint32_t Gateway::ProtocolThread(void *self) {
  static_cast<Gateway *>(self)->ProtocolLoop();
  return 0;
}

void Gateway::ReadLoop() {
  const uint32_t slice = std::max<uint32_t>(1, config_.readSliceMs);
  uint8_t buffer[kReadChunk];
  while (!stop_.load()) {
    // Negative means the port failed, zero means no input within the slice; both paths re-check
    // stop_ at least once per slice.
    int ready = platform::SerialWaitInput(port_, slice);
    if (ready < 0) {
      // A closed or hung-up port stays that way; waiting on it again would spin.
      portFailed_.store(true);
      Wake();
      return;
    }
    if (ready == 0) continue;
    uint32_t waiting = 0;
    uint32_t got = 0;
    // SerialClearError reports how many bytes wait; the clamp asks for at least one byte and
    // splits a backlog: 1300 waiting bytes are read 512 at a time.
    bool ok = platform::SerialClearError(port_, &waiting);
    if (ok) {
      uint32_t want = std::clamp<uint32_t>(waiting, 1, kReadChunk);
      ok = platform::SerialRead(port_, buffer, want, &got);
    }
    if (!ok) {
      // A failed read may pass; pausing keeps a persistent one from spinning.
      platform::Sleep(slice);
      continue;
    }
    if (got == 0) continue;
    // Called on the reader thread before the lock is taken.
    if (config_.onBytes) config_.onBytes(LineDirection::In, platform::NowMs(), buffer, got);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Appended under the lock; the protocol thread swaps the whole buffer out in TakeInput.
      input_.insert(input_.end(), buffer, buffer + got);
    }
    Wake();
  }
}

void Gateway::ProtocolLoop() {
  while (!stop_.load()) {
    uint64_t now = platform::NowMs();
    // Waits that ran out are ended before new input is looked at, so a byte
    // arriving at the very moment a frame times out starts afresh, whichever
    // thread the scheduler ran first.
    ExpireWaits(now);
    TakeInput(now);
    Service(now);
    uint64_t deadline = NextDeadline(now);
    uint32_t timeout = platform::kInfinite;
    if (deadline != kNoDeadline) {
      uint64_t wait = deadline > now ? deadline - now : 0;
      // A far deadline is clamped below kInfinite so it is not taken as an unbounded wait.
      timeout = static_cast<uint32_t>(std::min<uint64_t>(wait, platform::kInfinite - 1));
    }
    // The wake event is set by the reader, by every request from the caller
    // and by Stop(), so an unbounded wait here still ends when needed.
    platform::WaitEvent(wake_, timeout);
  }
}

void Gateway::TakeInput(uint64_t now) {
  Bytes input;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping under the lock lets the reader keep appending while this batch is parsed without
    // the lock.
    input.swap(input_);
    if (!noise_.empty()) {
      // Noise requested while silent is thrown away rather than kept for the resume.
      if (!silent_) PushChunk(noise_, now, ChunkKind::Noise);
      noise_.clear();
    }
  }
  for (uint8_t byte : input) {
    // Every byte of one batch gets the same input time, the time of this pass.
    lastInputMs_ = now;
    HandleByte(byte, now);
  }
}

// Checks frame layout as bytes arrive: SOH, 'T' or 'L', then '1' for a telegram or '0' for a
// LinkReset, STX at index 3, ETX second to last, and the block check last. For SOH, 'T', '1', 'X',
// the check at index 3 fails, badFrames rises, a NAK is queued, and 'X' is taken again as a stray
// byte.
void Gateway::HandleByte(uint8_t byte, uint64_t now) {
  if (!frame_.empty()) {
    frame_.push_back(byte);
    std::size_t at = frame_.size() - 1;
    // At index 1 this reads the byte just added.
    bool telegram = frame_[1] == 'T';
    bool fits = true;
    if (at == 1) {
      fits = byte == 'T' || byte == 'L';
    } else if (at == 2) {
      fits = byte == (telegram ? '1' : '0');
    } else if (at == 3) {
      fits = byte == kStx;
    } else if (at == (telegram ? kTelegramLength - 2 : kLinkResetLength - 2)) {
      fits = byte == kEtx;
    }
    if (!fits) {
      // The frame is broken at this byte; the byte itself may start what
      // follows (an ENQ, a new SOH), so it is taken again on its own.
      frame_.clear();
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++counters_.badFrames;
      }
      // A NAK is owed only once the frame showed itself as a telegram; a wrong second byte is just
      // counted.
      if (telegram && at > 1) QueueNak(now);
      HandleByte(byte, now);
      return;
    }
    // The block check is tested in HandleFrame once the last byte is in.
    if (frame_.size() == (telegram ? kTelegramLength : kLinkResetLength)) HandleFrame(now);
    return;
  }

  switch (byte) {
    case kSoh:
      frame_.push_back(byte);
      break;
    case kEnq:
      // The driver's own sequence now holds the line, and any poll reply waiting for an earlier
      // EOT is cancelled.
      peerInSequence_ = true;
      pollReplyDue_ = false;
      AnswerFrame(now);
      break;
    case kEot: {
      Answer answer = AnswerFrame(now);
      peerInSequence_ = false;
      // The poll reply is queued only if this EOT was taken, either acknowledged or with its ACK
      // dropped; a NAK or silence cancels it.
      if (pollReplyDue_ && (answer == Answer::Ack || answer == Answer::Dropped)) {
        QueuePollReply(now);
      }
      pollReplyDue_ = false;
      break;
    }
    case kAck: {
      bool lost = false;
      // The lose fault applies only while a call of ours waits. With LoseNextAcks(1, 1), the ENQ's
      // ACK uses up the one to let through, and the telegram's ACK is lost, so that stage times
      // out and repeats.
      if (stage_ != Stage::Idle) {
        std::lock_guard<std::mutex> lock(mu_);
        if (loseAcksAfter_ > 0) {
          --loseAcksAfter_;
        } else if (loseAcks_ > 0) {
          --loseAcks_;
          ++counters_.acksLost;
          lost = true;
        }
      }
      if (!lost) OnAck(now);
      break;
    }
    case kNak:
      OnNak(now);
      break;
    default: {
      std::lock_guard<std::mutex> lock(mu_);
      // Any other byte outside a frame is only counted.
      ++counters_.strayBytes;
      break;
    }
  }
}

void Gateway::HandleFrame(uint64_t now) {
  if (frame_[1] == 'T') {
    HandleTelegram(now);
    return;
  }
  // The block check covers every byte before the last and is compared with the last.
  bool valid = BlockCheck(frame_.data(), kLinkResetLength - 1) == frame_[kLinkResetLength - 1];
  frame_.clear();
  // The driver has answered the keep-alive; what it discarded as it answered
  // was written before this, so the line is free again.
  awaitingLinkReset_ = false;
  std::lock_guard<std::mutex> lock(mu_);
  ++(valid ? counters_.linkResetsReceived : counters_.badFrames);
}

void Gateway::HandleTelegram(uint64_t now) {
  ReceivedText received;
  received.timeMs = now;
  // The text is the kTextLength bytes after SOH, 'T', '1' and STX.
  received.text.assign(frame_.begin() + 4, frame_.begin() + 4 + kTextLength);
  received.valid = BlockCheck(frame_.data(), kTelegramLength - 1) == frame_[kTelegramLength - 1];
  frame_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every telegram is recorded, valid or not, before it is answered.
    received_.push_back(received);
    if (!received.valid) ++counters_.badFrames;
  }
  bool taken = false;
  if (!received.valid) {
    QueueNak(now);
  } else {
    // With the NAK fault, the text counts as not taken, so lastAccepted_ and the poll state stay
    // as they were.
    Answer answer = AnswerFrame(now);
    if (answer == Answer::Ack || answer == Answer::Dropped) {
      taken = true;
      // A dropped ACK is lost on the line: the gateway itself took the frame.
      HandlePollText(received.text);
      lastAccepted_ = received.text;
    }
  }
  // Called after the lock is released, on the protocol thread.
  if (config_.onReceived) config_.onReceived(received);
  // A text the driver has to send again (NAK) is answered once it is taken.
  if (taken) RunAnswers(received.text);
}

// Every answer with an exact text match runs, without mu_ held, so it can call public methods that
// lock it.
void Gateway::RunAnswers(const std::string &text) {
  for (const TextAnswer &answer : config_.answers) {
    if (answer.text == text) answer.run(*this);
  }
}

void Gateway::RunDueActions(uint64_t now) {
  // actions_ is sorted, so the loop stops at the first action not yet due.
  while (nextAction_ < actions_.size() && startMs_ + actions_[nextAction_].offsetMs <= now) {
    // Taken off before it runs: an action may wake this thread again.
    actions_[nextAction_++].run(*this);
  }
}

void Gateway::HandlePollText(const std::string &text) {
  // A reply is due only when this text is a second half, the previous accepted text was a first
  // half, and both share their first four characters (type and station). Each call overwrites the
  // flag.
  pollReplyDue_ = ClassifyPollText(text) == PollHalf::Second &&
                  ClassifyPollText(lastAccepted_) == PollHalf::First &&
                  lastAccepted_.compare(0, 4, text, 0, 4) == 0;
  if (pollReplyDue_) pollPrefix_ = text.substr(0, 4);
}

void Gateway::QueuePollReply(uint64_t now) {
  std::string station = pollPrefix_.substr(1, 3);
  char type = pollPrefix_[0];
  // The poll reply and every state telegram share one not-before time.
  uint64_t notBefore = now + config_.replyDelayMs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto code = replyCodes_.find(station);
    const std::string &reply = code != replyCodes_.end() ? code->second : config_.defaultReplyCode;
    // A station without a reply code is absent: it answers nothing.
    if (reply.empty()) return;
    // With prefix "A123" and code "N533B", the reply text is "A1230000N533B".
    queue_.push_back(Outgoing{pollPrefix_ + "0000" + reply, notBefore});
    auto states = states_.find({station, type});
    if (states != states_.end()) {
      for (const std::string &text : states->second) queue_.push_back(Outgoing{text, notBefore});
    }
  }
}

Gateway::Answer Gateway::AnswerFrame(uint64_t now) {
  // Silence answers nothing; a pending NAK fault goes before a pending drop fault. Only the ACK is
  // delayed by ackDelayMs_.
  std::lock_guard<std::mutex> lock(mu_);
  if (silent_) return Answer::None;
  if (nakFrames_ > 0) {
    --nakFrames_;
    PushChunk(Bytes{kNak}, now, ChunkKind::Nak);
    return Answer::Nak;
  }
  if (dropAcks_ > 0) {
    --dropAcks_;
    ++counters_.acksDropped;
    return Answer::Dropped;
  }
  PushChunk(Bytes{kAck}, now + ackDelayMs_, ChunkKind::Ack);
  return Answer::Ack;
}

void Gateway::QueueNak(uint64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!silent_) PushChunk(Bytes{kNak}, now, ChunkKind::Nak);
}

void Gateway::PushChunk(Bytes bytes, uint64_t due, ChunkKind kind) {
  // Each chunk goes out after the one before it, so its due time is never
  // earlier: the stored time is when it will really be written.
  if (!output_.empty()) due = std::max(due, output_.back().dueMs);
  output_.push_back(Chunk{std::move(bytes), due, kind});
}

void Gateway::QueueFrame(Bytes frame, uint64_t now, ChunkKind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  // A one-byte frame is not split, and the split stays pending for the next longer one.
  if (splitPending_ && frame.size() >= 2) {
    splitPending_ = false;
    std::size_t first = splitFirstPart_ == 0 ? frame.size() / 2 : splitFirstPart_;
    // For a 20-byte frame, firstPart 0 gives 10 and 10 bytes, and firstPart 25 is clamped to 19
    // and 1.
    first = std::clamp<std::size_t>(first, 1, frame.size() - 1);
    Bytes rest(frame.begin() + static_cast<std::ptrdiff_t>(first), frame.end());
    frame.resize(first);
    PushChunk(std::move(frame), now, kind);
    // The gap runs from the first part's real due time.
    PushChunk(std::move(rest), output_.back().dueMs + splitGapMs_, kind);
    return;
  }
  PushChunk(std::move(frame), now, kind);
}

void Gateway::OnAck(uint64_t now) {
  switch (stage_) {
    case Stage::Idle: {
      std::lock_guard<std::mutex> lock(mu_);
      ++counters_.strayAcks;
      return;
    }
    case Stage::AwaitEnqAck:
      QueueFrame(CallTelegramFrame(), now, ChunkKind::Frame);
      stage_ = Stage::AwaitTelegramAck;
      break;
    case Stage::AwaitTelegramAck:
      QueueFrame(Bytes{kEot}, now, ChunkKind::Frame);
      stage_ = Stage::AwaitEotAck;
      break;
    case Stage::AwaitEotAck:
      FinishCall(SendOutcome::Delivered, now);
      return;
  }
  // Each new stage gets its own repeat count.
  stageRepeats_ = 0;
  // The ACK time-out runs from the moment the frame is completely written.
  stageDeadline_ = output_.back().dueMs + config_.ackTimeoutMs;
}

void Gateway::OnNak(uint64_t now) {
  switch (stage_) {
    case Stage::Idle: {
      std::lock_guard<std::mutex> lock(mu_);
      ++counters_.strayBytes;
      return;
    }
    case Stage::AwaitEnqAck:
    case Stage::AwaitTelegramAck:
      RepeatOrGiveUp(SendOutcome::Refused, now);
      return;
    case Stage::AwaitEotAck:
      // A NAK to the EOT ends the call at once; the EOT is never repeated.
      FinishCall(SendOutcome::Refused, now);
      return;
  }
}

// The frame the current stage awaits an ACK for got a NAK or none in time:
// send it again, as a station does, until the repeats are used up.
void Gateway::RepeatOrGiveUp(SendOutcome outcome, uint64_t now) {
  // With maxRepeats 3, a frame goes out up to four times. stageRepeats_ counts per stage, while
  // call_.repeats counts the whole call.
  if (stageRepeats_ >= config_.maxRepeats) {
    FinishCall(outcome, now);
    return;
  }
  ++stageRepeats_;
  ++call_.repeats;
  if (stage_ == Stage::AwaitEnqAck) {
    QueueFrame(Bytes{kEnq}, now, ChunkKind::Frame);
  } else {
    QueueFrame(CallTelegramFrame(), now, ChunkKind::Frame);
  }
  stageDeadline_ = output_.back().dueMs + config_.ackTimeoutMs;
}

// The telegram of the call under way; a pending wrong-check fault goes on it.
Bytes Gateway::CallTelegramFrame() {
  bool corrupt = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every telegram frame built takes one fault, repeats included.
    if (corruptChecks_ > 0) {
      --corruptChecks_;
      corrupt = true;
    }
  }
  return TelegramFrame(call_.text, corrupt);
}

void Gateway::FinishCall(SendOutcome outcome, uint64_t now) {
  call_.outcome = outcome;
  call_.endMs = now;
  stage_ = Stage::Idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded under the lock; onSent is called after the lock is released.
    sent_.push_back(call_);
  }
  if (config_.onSent) config_.onSent(call_);
}

void Gateway::ExpireWaits(uint64_t now) {
  // The driver's sequence and a half-received frame expire relative to the last byte received, not
  // to when they began.
  if (peerInSequence_ && now >= lastInputMs_ + config_.peerSequenceTimeoutMs) {
    peerInSequence_ = false;
    pollReplyDue_ = false;
  }
  if (awaitingLinkReset_ && now >= linkResetDeadline_) awaitingLinkReset_ = false;
  if (!frame_.empty() && now >= lastInputMs_ + config_.frameTimeoutMs) {
    frame_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.badFrames;
  }
}

void Gateway::Service(uint64_t now) {
  // The steps run in a fixed order: actions, silence, scenario texts into the queue, ACK
  // time-outs, due writes, a new call, then a keep-alive.
  RunDueActions(now);
  bool silent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    silent = silent_;
    // A gateway back from silence starts its keep-alive beat afresh, as it
    // does when it starts.
    lastWriteMs_ = std::max(lastWriteMs_, resumedAtMs_);
    while (nextScenario_ < scenario_.size() &&
           startMs_ + scenario_[nextScenario_].offsetMs <= now) {
      const ScenarioEntry &entry = scenario_[nextScenario_++];
      // The not-before time is the scheduled time, so a telegram that fell due while silent is
      // still at the front on resume.
      queue_.push_back(Outgoing{entry.text, startMs_ + entry.offsetMs});
    }
    // Silence discards every pending chunk, ACKs and NAKs included.
    if (silent) output_.clear();
  }
  if (silent) {
    if (stage_ != Stage::Idle) FinishCall(SendOutcome::Abandoned, now);
    return;
  }
  if (stage_ == Stage::AwaitEnqAck && now >= stageDeadline_) {
    RepeatOrGiveUp(SendOutcome::NoAckToEnq, now);
  } else if (stage_ == Stage::AwaitTelegramAck && now >= stageDeadline_) {
    RepeatOrGiveUp(SendOutcome::NoAckToTelegram, now);
  } else if (stage_ == Stage::AwaitEotAck && now >= stageDeadline_) {
    FinishCall(SendOutcome::NoAckToEot, now);
  }
  WriteDueChunks(now);
  StartNextCall(now);
  // A keep-alive goes out only when no call, incoming frame or pending chunk is under way.
  if (config_.keepAliveMs > 0 && stage_ == Stage::Idle && frame_.empty() &&
      now >= lastWriteMs_ + config_.keepAliveMs) {
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // While a keep-alive is still unanswered, a telegram that waits for
      // that answer goes before the next keep-alive, which would only put the
      // answer off again.
      idle = output_.empty() && !silent_ && !(awaitingLinkReset_ && !queue_.empty());
    }
    if (idle) {
      QueueFrame(LinkResetFrame(), now, ChunkKind::KeepAlive);
      WriteDueChunks(now);
    }
  }
}

void Gateway::StartNextCall(uint64_t now) {
  // A new call waits for an idle stage, no incoming frame, no sequence from the driver and no
  // unanswered keep-alive.
  if (stage_ != Stage::Idle || !frame_.empty() || peerInSequence_ || awaitingLinkReset_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (silent_ || !output_.empty() || queue_.empty() || queue_.front().notBeforeMs > now) return;
    call_ = SentTelegram{};
    call_.text = queue_.front().text;
    call_.startMs = now;
    queue_.pop_front();
    // The output is empty here, so the ENQ is due now and the ACK time-out can run from now.
    PushChunk(Bytes{kEnq}, now, ChunkKind::Frame);
  }
  stage_ = Stage::AwaitEnqAck;
  stageRepeats_ = 0;
  stageDeadline_ = now + config_.ackTimeoutMs;
  WriteDueChunks(now);
}

// Chunks are taken under the lock but written outside it, since SerialWrite may block.
// lastWriteMs_ moves even on a short write, and onBytes sees only the bytes written.
void Gateway::WriteDueChunks(uint64_t now) {
  for (;;) {
    Chunk chunk;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Silence is looked at under the same lock as the output, so nothing
      // slips out after the caller has asked for silence.
      if (silent_) output_.clear();
      if (output_.empty() || output_.front().dueMs > now) return;
      chunk = std::move(output_.front());
      output_.pop_front();
      switch (chunk.kind) {
        case ChunkKind::Ack:
          ++counters_.acksSent;
          break;
        case ChunkKind::Nak:
          ++counters_.naksSent;
          break;
        case ChunkKind::KeepAlive:
          // A split keep-alive counts once, with its first part, and its
          // answer is awaited from then on.
          if (chunk.bytes.front() == kSoh) {
            ++counters_.keepAlives;
            awaitingLinkReset_ = true;
            linkResetDeadline_ = now + config_.ackTimeoutMs;
          }
          break;
        default:
          break;
      }
    }
    uint32_t written = 0;
    platform::SerialWrite(port_, chunk.bytes.data(), static_cast<uint32_t>(chunk.bytes.size()),
                          &written);
    lastWriteMs_ = now;
    if (config_.onBytes && written > 0) {
      config_.onBytes(LineDirection::Out, now, chunk.bytes.data(), written);
    }
  }
}

// Must test the same conditions as ExpireWaits, Service and StartNextCall; if one is missing, the
// loop may sleep past work that is due.
uint64_t Gateway::NextDeadline(uint64_t now) const {
  (void)now;
  uint64_t deadline = kNoDeadline;
  auto consider = [&deadline](uint64_t at) { deadline = std::min(deadline, at); };
  if (peerInSequence_) consider(lastInputMs_ + config_.peerSequenceTimeoutMs);
  if (!frame_.empty()) consider(lastInputMs_ + config_.frameTimeoutMs);
  if (stage_ != Stage::Idle) consider(stageDeadline_);
  if (awaitingLinkReset_) consider(linkResetDeadline_);
  if (nextAction_ < actions_.size()) consider(startMs_ + actions_[nextAction_].offsetMs);
  std::lock_guard<std::mutex> lock(mu_);
  if (!output_.empty()) consider(output_.front().dueMs);
  if (nextScenario_ < scenario_.size()) consider(startMs_ + scenario_[nextScenario_].offsetMs);
  bool lineFree = !silent_ && stage_ == Stage::Idle && output_.empty() && frame_.empty();
  if (lineFree && !awaitingLinkReset_ && !peerInSequence_ && !queue_.empty()) {
    consider(queue_.front().notBeforeMs);
  }
  if (lineFree && config_.keepAliveMs > 0 && !(awaitingLinkReset_ && !queue_.empty())) {
    consider(lastWriteMs_ + config_.keepAliveMs);
  }
  return deadline;
}

// ---- requests from the caller ------------------------------------------------

bool Gateway::SetReplyCode(const std::string &station, const std::string &code) {
  // Validated before the lock is taken; a rejected call changes nothing.
  if (station.size() != 3 || !IsReplyCode(code)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  replyCodes_[station] = code;
  return true;
}

bool Gateway::SetStates(const std::string &station, char type,
                        const std::vector<std::string> &texts) {
  if (station.size() != 3) return false;
  for (const std::string &text : texts) {
    if (!IsTelegramText(text)) return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the whole list; an empty list leaves the station and type without state telegrams.
  states_[{station, type}] = texts;
  return true;
}

bool Gateway::QueueTelegram(const std::string &text) {
  if (!IsTelegramText(text)) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A not-before time of 0 makes the telegram eligible at once, behind what is already queued.
    queue_.push_back(Outgoing{text, 0});
  }
  Wake();
  return true;
}

void Gateway::DropAcks(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each fault setter replaces the pending count rather than adding to it, and does not wake the
  // protocol thread.
  dropAcks_ = n;
}

void Gateway::LoseNextAcks(uint32_t n, uint32_t after) {
  std::lock_guard<std::mutex> lock(mu_);
  loseAcks_ = n;
  loseAcksAfter_ = after;
}

void Gateway::SetAckDelay(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  ackDelayMs_ = ms;
}

void Gateway::NakNextFrames(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  nakFrames_ = n;
}

void Gateway::CorruptNextChecks(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  corruptChecks_ = n;
}

void Gateway::SplitNextFrame(uint32_t gapMs, uint32_t firstPart) {
  std::lock_guard<std::mutex> lock(mu_);
  splitPending_ = true;
  splitGapMs_ = gapMs;
  splitFirstPart_ = firstPart;
}

void Gateway::SendNoise(const Bytes &bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Written by TakeInput on its next pass as a Noise chunk, behind chunks already pending.
    noise_.insert(noise_.end(), bytes.begin(), bytes.end());
  }
  Wake();
}

void Gateway::SetSilent(bool silent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // resumedAtMs_ moves only on a change from silent to speaking; Service then moves lastWriteMs_
    // forward to it.
    if (silent_ && !silent) resumedAtMs_ = platform::NowMs();
    silent_ = silent;
  }
  Wake();
}

std::vector<ReceivedText> Gateway::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Each record accessor returns a copy taken under the lock.
  return received_;
}

std::vector<SentTelegram> Gateway::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

Counters Gateway::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

std::size_t Gateway::Backlog() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void Gateway::ClearRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
  sent_.clear();
  // Counters are reset here too, unlike TrimRecords.
  counters_ = Counters{};
}

void Gateway::TrimRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
  sent_.clear();
}

}  // namespace gateway
