// ReceiveLoop: the body of the receive and dispatch thread, the only reader
// of the signalling socket. Each round it waits for one datagram from the PTT
// server, checks its header and acts on the command: it acknowledges pushes
// and hands every answer, status, group-status push and incoming call to the
// UI thread in arrival order, with what it names (member, group, media
// server) and the number of the call current when it came
// (CPelmoraDlg::QueueAnswer, QueuePartnerStatus, QueueGroupStatuses,
// QueueIncomingCall), the answers to its ends of calls
// (CPelmoraDlg::OnEndAnswered, never taken for a join's or a call's), or posts
// a window message. It judges nothing about
// calls: the UI thread judges each against the current call. Partner statuses
// are handed over folded (PartnerStatusQueue) and acknowledged, each push,
// by the UI thread once it acted on them; the SOS siren is read and started
// there too. It never calls the page, does no file work but the user's
// directories, and never waits for the UI thread.
//
// Thread: Run on the receive thread; HandleDatagram is the same work for one
// datagram (tests feed it directly).
// Borrows the dialog and its workers; both outlive the thread (joined first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelmora/pending_ends.h"

namespace pelmora {

class CPelmoraDlg;
class ShellWorkers;

class ReceiveLoop {
 public:
  ReceiveLoop(CPelmoraDlg& dialog, ShellWorkers& workers) : dialog_(dialog), workers_(workers) {}

  // Pings once, then rounds until the workers stop.
  void Run();
  // One datagram as it came off the socket (header included). False when it
  // was dropped (too short, header refused).
  bool HandleDatagram(std::string_view datagram);

 private:
  void RebuildDirectoriesIfNeeded();
  void OnCommand(uint32_t command, std::string_view body);
  // The answer to an end (a hang-up, a leave, a group call's close), in
  // order with the other work handed to the UI thread.
  void OnEndAnswer(EndAnswer answer);
  void OnIncomingCall(std::string_view body);
  void OnGroupStatus(std::string_view body);
  void OnSos(std::string_view body);

  CPelmoraDlg& dialog_;
  ShellWorkers& workers_;
  uint32_t directories_user_ = 0;
};

}  // namespace pelmora
