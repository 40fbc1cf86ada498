// LanguageTexts: the twelve shell messages shown in the page's language.
//
// The page selects a language code (m_select_language sets the main dialog's
// Language); each time one of these messages is shown, its text is looked up
// by that code, compared exactly. A code the message does not list (or an
// empty one) gives the message's fallback. Every other message of the shell
// has one fixed text, kept where it is shown.
// Thread: any; the lookup keeps no state.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora {

enum class LanguageMessage : uint8_t {
  VideoConferenceBusy,
  CallFailedOrRejected,
  GroupEntryFailed,
  TempGroupNotStarted,
  InSpeaking,
  NotOnlineOrNotInGroup,
  RecallPrompt,
  VideoCallClosed,
  SosVideoCaption,
  SosCallRequest,
  ServerIpFailed,
  RecordingNotDownloaded,
};

class LanguageTexts {
 public:
  // The codes in table order: "zh", "en", "ru", "fr", "de", "pt", "sp", "jp".
  static constexpr int kCodeCount = 8;
  static const wchar_t* Code(int index);

  // The text of message for language: the translation, formatted as the
  // message asks (some are padded to six characters, one gets a trailing
  // blank), or else the fallback, unchanged.
  static std::wstring Lookup(LanguageMessage message, const std::wstring& language);
};

}  // namespace pelmora
