// The gateway simulator: the far end of the driver's serial line.
//
// It answers the driver's sequences (ACK to ENQ, to each telegram and to EOT),
// replies to each complete poll pair with the station's poll-reply telegram
// and its current state telegrams, sends timed scenario telegrams and
// telegrams queued by the caller as the calling side (ENQ, telegram, EOT, each
// awaiting an ACK; an ENQ or telegram that gets a NAK or no ACK in time is
// sent again, a few times), keeps an idle line alive with LinkReset frames, records
// every text the driver sends, and injects line faults on demand. Timed
// actions and answers to the driver's texts (Config) let a scenario drive
// all of this; scenario.h reads them from files.
//
// It runs only on the platform seam, so the same code plays against the
// driver over an in-memory line on virtual time (sim backend) and over a
// real device in real time (posix backend). Two seam threads: a reader that
// waits for input in short slices and hands bytes over, and the protocol
// thread, which owns all line state and sleeps on one wake event until the
// next byte, deadline or request from the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "platform/platform.h"

namespace gateway {

// A telegram the gateway sends by itself `offsetMs` after Start().
struct ScenarioEntry {
  uint64_t offsetMs = 0;
  std::string text;
};

// One 13-character text that arrived from the driver. `valid` is false when
// the frame's structure or block check was wrong (it was answered with NAK).
struct ReceivedText {
  uint64_t timeMs = 0;
  std::string text;
  bool valid = true;
};

// How a telegram's sequence ended. An ENQ or telegram that gets a NAK or no
// ACK is sent again up to Config::maxRepeats times; the outcome tells how the
// last try ended.
enum class SendOutcome {
  Delivered,        // ENQ, telegram and EOT were each acknowledged
  NoAckToEnq,       // given up: no ACK within the time-out
  NoAckToTelegram,  //
  NoAckToEot,       //
  Refused,          // the driver answered with NAK
  Abandoned,        // the gateway went silent in the middle of the sequence
};
const char *OutcomeName(SendOutcome outcome);

// One telegram that the gateway tried to send as the calling side.
struct SentTelegram {
  std::string text;
  uint64_t startMs = 0;  // its ENQ was written
  uint64_t endMs = 0;    // the sequence ended, either way
  SendOutcome outcome = SendOutcome::Delivered;
  uint32_t repeats = 0;  // ENQs and telegrams sent again within the sequence
};

// Which way bytes went, seen from the gateway.
enum class LineDirection { In, Out };

class Gateway;

// Something the gateway does by itself `offsetMs` after Start(): an event of
// the installation or a fault. Runs on the gateway's protocol thread, without
// its lock held, so it may call any of the gateway's public methods.
struct TimedAction {
  uint64_t offsetMs = 0;
  std::function<void(Gateway &)> run;
};

// What the gateway does when the driver's text `text` arrives and is
// acknowledged: usually queue a telegram in answer. Runs like a TimedAction.
struct TextAnswer {
  std::string text;
  std::function<void(Gateway &)> run;
};

struct Counters {
  uint32_t keepAlives = 0;          // LinkReset frames sent while idle
  uint32_t acksSent = 0;            // written on the line
  uint32_t acksDropped = 0;         // swallowed by the drop fault
  uint32_t naksSent = 0;            // fault or bad frame
  uint32_t linkResetsReceived = 0;  // well-formed ones from the driver
  uint32_t badFrames = 0;           // broken, truncated or with a wrong check
  uint32_t strayBytes = 0;          // bytes outside any frame that mean nothing here
  uint32_t strayAcks = 0;           // ACKs while no sequence of ours awaited one
  uint32_t acksLost = 0;            // taken by the lose fault
};

struct Config {
  // A LinkReset is sent whenever the gateway has written nothing for this
  // long and has nothing else under way; 0 turns the keep-alive off.
  uint32_t keepAliveMs = 1000;
  // After a keep-alive the gateway starts nothing of its own until the
  // driver's answering LinkReset has come, or ackTimeoutMs has passed without
  // it: the driver throws away whatever waits on its input as it answers.
  // How long the calling side waits for each ACK.
  uint32_t ackTimeoutMs = 4000;
  // How often the calling side sends an ENQ or a telegram again when it got a
  // NAK, or no ACK within ackTimeoutMs, before it gives the telegram up. An
  // EOT is not repeated: the telegram before it was taken.
  uint32_t maxRepeats = 3;
  // The driver gives up its own sequence after 4000 ms without an ACK; after
  // that long without a byte from it, its sequence no longer holds the line.
  uint32_t peerSequenceTimeoutMs = 4000;
  // A frame whose next byte does not come within this time is dropped.
  uint32_t frameTimeoutMs = 1000;
  // Pause between the driver's last EOT of a poll pair and the poll reply.
  uint32_t replyDelayMs = 0;
  // Slice of the reader's input wait: bounds how long Stop() takes.
  uint32_t readSliceMs = 250;
  // Poll-reply code of stations without an entry in replyCodes.
  std::string defaultReplyCode = "N533B";
  // Station address (3 characters) to its poll-reply code; an empty code
  // means the station does not answer polls.
  std::map<std::string, std::string> replyCodes;
  // State telegrams; each belongs to the station and type its own text names
  // (positions 1-3 and 0), in the order given.
  std::vector<std::string> states;
  std::vector<ScenarioEntry> scenario;
  // Run in offset order; an action falls due before a scenario telegram of
  // the same offset, actions of one offset in the order given.
  std::vector<TimedAction> actions;
  // Every answer whose text equals an arriving text runs, in the order given.
  std::vector<TextAnswer> answers;
  // Every chunk of bytes read from or written to the line, with its time
  // (platform::NowMs()); called on the reader thread for input and on the
  // protocol thread for output, without the gateway's lock held. Empty: the
  // bytes are not looked at.
  std::function<void(LineDirection, uint64_t, const uint8_t *, std::size_t)> onBytes;
  // Called on the gateway's thread, without its lock held; may be empty.
  std::function<void(const ReceivedText &)> onReceived;
  std::function<void(const SentTelegram &)> onSent;
};

class Gateway {
 public:
  // Uses an open port; the caller keeps ownership and closes it after the
  // gateway has stopped.
  Gateway(Config config, platform::Handle port);
  // Opens the device by name and closes it when destroyed; see PortOpen().
  Gateway(Config config, const std::string &device);
  ~Gateway();
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  bool PortOpen() const { return port_ != nullptr; }
  platform::Handle Port() const { return port_; }

  // Starts both threads; scenario offsets count from here. False when the port
  // is not open, the configuration is invalid, or the gateway already ran.
  bool Start();
  // Stops and joins the threads; returns within about one read slice.
  void Stop();
  // False once the port has failed under the running gateway; it then reads
  // nothing more (a hung-up device stays that way).
  bool PortHealthy() const { return !portFailed_.load(); }
  uint64_t StartMs() const { return startMs_; }

  // ---- installation model (any time, from any thread) ----
  // False (and nothing changes) for an address that is not 3 characters or a
  // code that is neither empty nor 5 characters.
  bool SetReplyCode(const std::string &station, const std::string &code);
  // Replaces the state telegrams of one station and type; false if a text is
  // not 13 characters.
  bool SetStates(const std::string &station, char type, const std::vector<std::string> &texts);
  // Queues a telegram for sending as soon as the line allows; false if the
  // text is not 13 characters.
  bool QueueTelegram(const std::string &text);

  // ---- fault injection (any time, from any thread) ----
  // The next n ACKs the gateway owes are not written.
  void DropAcks(uint32_t n);
  // The next n ACKs that arrive while a sequence of ours awaits one are lost
  // on the way: the sequence goes on as if they never came. With `after`,
  // that many such ACKs arrive first (1: the ENQ's ACK comes and the
  // telegram's is lost).
  void LoseNextAcks(uint32_t n, uint32_t after = 0);
  // Every ACK from now on is written this much later (0: at once).
  void SetAckDelay(uint32_t ms);
  // The next n frames that would be acknowledged get a NAK instead.
  void NakNextFrames(uint32_t n = 1);
  // The next n telegrams the gateway sends carry a wrong block check.
  void CorruptNextChecks(uint32_t n = 1);
  // The next multi-byte frame the gateway writes goes out in two writes,
  // gapMs apart; the first holds firstPart bytes (0: half the frame).
  void SplitNextFrame(uint32_t gapMs, uint32_t firstPart = 0);
  // Writes these bytes as soon as everything already due has been written.
  void SendNoise(const Bytes &bytes);
  // While silent the gateway writes nothing at all: no answers, no keep-alive,
  // no telegrams (those already queued or falling due wait for the resume, a
  // sequence under way is abandoned). What the driver sends is still recorded.
  // On resume the keep-alive beat starts afresh: the first LinkReset follows
  // keepAliveMs later, unless a waiting telegram goes first.
  void SetSilent(bool silent);

  // ---- records (snapshots) ----
  std::vector<ReceivedText> Received() const;
  std::vector<SentTelegram> Sent() const;
  Counters Stats() const;
  // Telegrams waiting to be sent (not yet started).
  std::size_t Backlog() const;
  void ClearRecords();
  // Forgets the received and sent records but keeps the counters: a long run
  // that never reads the records does not grow.
  void TrimRecords();

 private:
  struct Outgoing {
    std::string text;
    uint64_t notBeforeMs = 0;
  };
  enum class ChunkKind { Frame, Ack, Nak, KeepAlive, Noise };
  // Bytes for the line, written in order; a chunk goes out when it is due
  // and every chunk before it has gone.
  struct Chunk {
    Bytes bytes;
    uint64_t dueMs = 0;
    ChunkKind kind = ChunkKind::Frame;
  };
  enum class Answer { Ack, Dropped, Nak, None };
  enum class Stage { Idle, AwaitEnqAck, AwaitTelegramAck, AwaitEotAck };

  static uint32_t ReaderThread(void *self);
  static uint32_t ProtocolThread(void *self);
  void ReadLoop();
  void ProtocolLoop();

  // Protocol thread only.
  void TakeInput(uint64_t now);
  void HandleByte(uint8_t byte, uint64_t now);
  void HandleFrame(uint64_t now);
  void HandleTelegram(uint64_t now);
  void HandlePollText(const std::string &text);
  void RunAnswers(const std::string &text);
  void RunDueActions(uint64_t now);
  void QueuePollReply(uint64_t now);
  Answer AnswerFrame(uint64_t now);
  void QueueNak(uint64_t now);
  void OnAck(uint64_t now);
  void OnNak(uint64_t now);
  void RepeatOrGiveUp(SendOutcome outcome, uint64_t now);
  Bytes CallTelegramFrame();
  void FinishCall(SendOutcome outcome, uint64_t now);
  void ExpireWaits(uint64_t now);
  void Service(uint64_t now);
  void WriteDueChunks(uint64_t now);
  void StartNextCall(uint64_t now);
  void QueueFrame(Bytes frame, uint64_t now, ChunkKind kind);
  void PushChunk(Bytes bytes, uint64_t due, ChunkKind kind);
  uint64_t NextDeadline(uint64_t now) const;
  bool Write(const Bytes &bytes);
  void Wake();

  Config config_;
  platform::Handle port_ = nullptr;
  bool ownsPort_ = false;
  platform::Handle wake_ = nullptr;
  platform::Handle reader_ = nullptr;
  platform::Handle protocol_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> portFailed_{false};
  bool started_ = false;
  uint64_t startMs_ = 0;

  // Shared between the caller's threads and the gateway's: guarded by mu_,
  // which is never held across a seam call that blocks.
  mutable std::mutex mu_;
  Bytes input_;
  std::map<std::string, std::string> replyCodes_;
  std::map<std::pair<std::string, char>, std::vector<std::string>> states_;
  std::deque<Outgoing> queue_;
  std::vector<ScenarioEntry> scenario_;  // sorted by offset
  std::size_t nextScenario_ = 0;
  std::vector<TimedAction> actions_;  // sorted by offset; protocol thread only
  std::size_t nextAction_ = 0;
  Bytes noise_;
  uint32_t dropAcks_ = 0;
  uint32_t loseAcks_ = 0;
  uint32_t loseAcksAfter_ = 0;
  uint32_t ackDelayMs_ = 0;
  uint32_t nakFrames_ = 0;
  uint32_t corruptChecks_ = 0;
  bool splitPending_ = false;
  uint32_t splitGapMs_ = 0;
  uint32_t splitFirstPart_ = 0;
  bool silent_ = false;
  uint64_t resumedAtMs_ = 0;  // when silence last ended
  std::vector<ReceivedText> received_;
  std::vector<SentTelegram> sent_;
  Counters counters_;

  // Protocol thread only.
  Bytes frame_;  // the frame being received, from its SOH
  uint64_t lastInputMs_ = 0;
  bool peerInSequence_ = false;
  std::string lastAccepted_;   // the driver's last accepted text
  bool pollReplyDue_ = false;  // a complete poll pair awaits the driver's EOT
  std::string pollPrefix_;     // type letter and station of that pair
  std::deque<Chunk> output_;
  uint64_t lastWriteMs_ = 0;
  Stage stage_ = Stage::Idle;
  uint64_t stageDeadline_ = 0;
  uint32_t stageRepeats_ = 0;       // of the frame the current stage awaits an ACK for
  bool awaitingLinkReset_ = false;  // a keep-alive went out; the driver's answer has not come
  uint64_t linkResetDeadline_ = 0;
  SentTelegram call_;
};

}  // namespace gateway
