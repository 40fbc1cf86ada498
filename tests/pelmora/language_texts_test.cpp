/*
 * Pins LanguageTexts::Lookup, which maps a LanguageMessage and a language code to the text shown
 * to the user. The codes with their own entries are zh, en, ru, fr, de, pt, sp and jp, and
 * matching is exact. Any other code takes the message's fallback: "EN" in upper case, "zh " with a
 * trailing blank, unlisted codes such as cn or es, and the empty code used before any language is
 * chosen. For most messages the fallback equals the English entry. Two kinds of message break that
 * rule: some have their own text for zh only, and RecallPrompt falls back to another message's
 * English.
 */
#include "pelmora/language_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using M = pelmora::LanguageMessage;
using pelmora::LanguageTexts;

// One expectation: the message, the code passed to Lookup, and the exact text expected back.
struct Case {
  M message;
  std::wstring language;
  std::wstring text;
};

// Every message in every code it lists, and the fallbacks: unlisted codes,
// no code yet, and codes that differ only in case or by a blank.
TEST(LanguageTexts, EveryMessageInEveryLanguageAndItsFallback) {
  // Thirteen rows per message: the eight listed codes first, then the five fallback probes "",
  // "EN", "zh ", "cn" and "es". GroupEntryFailed, SosVideoCaption and SosCallRequest have their
  // own text for zh only. For them en and every other code return one shared string.
  // RecallPrompt's probes return CallFailedOrRejected's English text, not RecallPrompt's own en
  // entry. Any trailing blanks are part of the expected strings, and the comparison is exact.
  // Changing a string here or in LanguageTexts breaks the matching row.
  const std::vector<Case> cases = {
      {M::VideoConferenceBusy, L"zh", L"视频会议正在进行中，请关闭视频后重新操作"},
      {M::VideoConferenceBusy, L"en", L"The video conference is in progress. Please exit the video and try again"},
      {M::VideoConferenceBusy, L"ru", L"Повторите операцию после того, как видео-конференции в прогресс, пожалуйста, выйдите из видео"},
      {M::VideoConferenceBusy, L"fr", L"Recommencez l'opération après la conférence vidéo est en cours, s'il vous plaît quitter la vidéo"},
      {M::VideoConferenceBusy, L"de", L"Starten Sie den Betrieb nach der Videokonferenz im Gange ist, verlassen Sie bitte das Video"},
      {M::VideoConferenceBusy, L"pt", L"Reiniciar a operação após a conferência de vídeo está em andamento, por favor saia o vídeo"},
      {M::VideoConferenceBusy, L"sp", L"Reinicie la operación después de la conferencia de vídeo está en curso, por favor salga el video"},
      {M::VideoConferenceBusy, L"jp", L"ビデオ会議が進行中である後の動作を再起動して、ビデオを終了してください"},
      {M::VideoConferenceBusy, L"", L"The video conference is in progress. Please exit the video and try again"},
      {M::VideoConferenceBusy, L"EN", L"The video conference is in progress. Please exit the video and try again"},
      {M::VideoConferenceBusy, L"zh ", L"The video conference is in progress. Please exit the video and try again"},
      {M::VideoConferenceBusy, L"cn", L"The video conference is in progress. Please exit the video and try again"},
      {M::VideoConferenceBusy, L"es", L"The video conference is in progress. Please exit the video and try again"},
      {M::CallFailedOrRejected, L"zh", L"您的呼叫没成功或者对方拒绝"},
      {M::CallFailedOrRejected, L"en", L"You Call Didn't Succeed or Rejected"},
      {M::CallFailedOrRejected, L"ru", L"Ваш звонок не является успешным илиотказался"},
      {M::CallFailedOrRejected, L"fr", L"Votre appel ne réussit pas ou refusé"},
      {M::CallFailedOrRejected, L"de", L"Ihr Anruf nicht erfolgreich ist oderverweigert"},
      {M::CallFailedOrRejected, L"pt", L"A sua chamada não for bem sucedida ou recusado"},
      {M::CallFailedOrRejected, L"sp", L"Su llamada no tiene éxito o rechazada"},
      {M::CallFailedOrRejected, L"jp", L"あなたの呼び出しが成功しないか、または拒否しました"},
      {M::CallFailedOrRejected, L"", L"You Call Didn't Succeed or Rejected"},
      {M::CallFailedOrRejected, L"EN", L"You Call Didn't Succeed or Rejected"},
      {M::CallFailedOrRejected, L"zh ", L"You Call Didn't Succeed or Rejected"},
      {M::CallFailedOrRejected, L"cn", L"You Call Didn't Succeed or Rejected"},
      {M::CallFailedOrRejected, L"es", L"You Call Didn't Succeed or Rejected"},
      {M::GroupEntryFailed, L"zh", L"没有成功进入群组 "},
      {M::GroupEntryFailed, L"en", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"ru", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"fr", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"de", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"pt", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"sp", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"jp", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"EN", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"zh ", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"cn", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::GroupEntryFailed, L"es", L"Enter In The Group Unsuccessful, Please Rety "},
      {M::TempGroupNotStarted, L"zh", L"您没有成功发起临时群组"},
      {M::TempGroupNotStarted, L"en", L"You Did Not Successfully Initiate Temporary Group"},
      {M::TempGroupNotStarted, L"ru", L"Не успешно открываете временную группу"},
      {M::TempGroupNotStarted, L"fr", L"Vous n'avez pas réussi à créer le groupe temporaire"},
      {M::TempGroupNotStarted, L"de", L"Sie haben einer temporären Gruppe nicht erfolgreiche eingeführt"},
      {M::TempGroupNotStarted, L"pt", L"Você não tem o lançamento bem sucedido de um grupo temporário"},
      {M::TempGroupNotStarted, L"sp", L"Se ha fallado en lanzar un grupo temporal"},
      {M::TempGroupNotStarted, L"jp", L"一時的なグループの申請に成功しませんでした"},
      {M::TempGroupNotStarted, L"", L"You Did Not Successfully Initiate Temporary Group"},
      {M::TempGroupNotStarted, L"EN", L"You Did Not Successfully Initiate Temporary Group"},
      {M::TempGroupNotStarted, L"zh ", L"You Did Not Successfully Initiate Temporary Group"},
      {M::TempGroupNotStarted, L"cn", L"You Did Not Successfully Initiate Temporary Group"},
      {M::TempGroupNotStarted, L"es", L"You Did Not Successfully Initiate Temporary Group"},
      {M::InSpeaking, L"zh", L"正在讲话"},
      {M::InSpeaking, L"en", L"In Speaking"},
      {M::InSpeaking, L"ru", L"Говорить "},
      {M::InSpeaking, L"fr", L"Parole en cours"},
      {M::InSpeaking, L"de", L"reden gerade"},
      {M::InSpeaking, L"pt", L"Em discurso,"},
      {M::InSpeaking, L"sp", L"En discurso"},
      {M::InSpeaking, L"jp", L"話しています"},
      {M::InSpeaking, L"", L"In Speaking"},
      {M::InSpeaking, L"EN", L"In Speaking"},
      {M::InSpeaking, L"zh ", L"In Speaking"},
      {M::InSpeaking, L"cn", L"In Speaking"},
      {M::InSpeaking, L"es", L"In Speaking"},
      {M::NotOnlineOrNotInGroup, L"zh", L"您没有在线或者没有成功进入群组"},
      {M::NotOnlineOrNotInGroup, L"en", L"You Are Not Online Or Have Not Successfully Entered Group"},
      {M::NotOnlineOrNotInGroup, L"ru", L"Вы не онлайн или не успешно входит в группу"},
      {M::NotOnlineOrNotInGroup, L"fr", L"Vous êtes hors ligne ou vous n'avez pas réussi à vous adhérer au groupe"},
      {M::NotOnlineOrNotInGroup, L"de", L"Sie sind nicht Online,oder Sie haben einer Gruppe nicht erfolgreiche eingetreten"},
      {M::NotOnlineOrNotInGroup, L"pt", L"Você não está on-line ou não entrou com sucesso o grupo"},
      {M::NotOnlineOrNotInGroup, L"sp", L"Usted no está en línea o no entra correctamente en el grupo"},
      {M::NotOnlineOrNotInGroup, L"jp", L"オフライン状態になっている又はグループに入ることに失敗しました"},
      {M::NotOnlineOrNotInGroup, L"", L"You Are Not Online Or Have Not Successfully Entered Group"},
      {M::NotOnlineOrNotInGroup, L"EN", L"You Are Not Online Or Have Not Successfully Entered Group"},
      {M::NotOnlineOrNotInGroup, L"zh ", L"You Are Not Online Or Have Not Successfully Entered Group"},
      {M::NotOnlineOrNotInGroup, L"cn", L"You Are Not Online Or Have Not Successfully Entered Group"},
      {M::NotOnlineOrNotInGroup, L"es", L"You Are Not Online Or Have Not Successfully Entered Group"},
      {M::RecallPrompt, L"zh", L"呼叫没成功,是否重新呼叫"},
      {M::RecallPrompt, L"en", L"The call is not successful and whether to re-call"},
      {M::RecallPrompt, L"ru", L"Вызов не является успешным, нужно ли повторно вызов"},
      {M::RecallPrompt, L"fr", L"Appel ne réussit pas, que ce soit à nouveau appel"},
      {M::RecallPrompt, L"de", L"Anruf nicht erfolgreich ist, ob neu-Call"},
      {M::RecallPrompt, L"pt", L"Chamada não for bem sucedida, quer para re-call"},
      {M::RecallPrompt, L"sp", L"La llamada no tiene éxito, ya sea para volver a la llamada"},
      {M::RecallPrompt, L"jp", L"呼び出しは、成功しないコールを再するかどうか"},
      {M::RecallPrompt, L"", L"You Call Didn't Succeed or Rejected"},
      {M::RecallPrompt, L"EN", L"You Call Didn't Succeed or Rejected"},
      {M::RecallPrompt, L"zh ", L"You Call Didn't Succeed or Rejected"},
      {M::RecallPrompt, L"cn", L"You Call Didn't Succeed or Rejected"},
      {M::RecallPrompt, L"es", L"You Call Didn't Succeed or Rejected"},
      {M::VideoCallClosed, L"zh", L"视频通话已关闭，不能再次切换"},
      {M::VideoCallClosed, L"en", L"The video call is closed and can not be switched again"},
      {M::VideoCallClosed, L"ru", L"Видеовызова закрыт, может не быть включен снова"},
      {M::VideoCallClosed, L"fr", L"Appel vidéo est fermé, ne peut pas être commuté à nouveau"},
      {M::VideoCallClosed, L"de", L"Videoanruf geschlossen ist, kann nicht wieder eingeschaltet werden"},
      {M::VideoCallClosed, L"pt", L"Chamada de vídeo está fechado, não pode ser ligado novamente"},
      {M::VideoCallClosed, L"sp", L"Videollamada está cerrado, no se puede cambiar de nuevo"},
      {M::VideoCallClosed, L"jp", L"ビデオ通話を閉じ、再び切り替えることはできませんされています"},
      {M::VideoCallClosed, L"", L"The video call is closed and can not be switched again"},
      {M::VideoCallClosed, L"EN", L"The video call is closed and can not be switched again"},
      {M::VideoCallClosed, L"zh ", L"The video call is closed and can not be switched again"},
      {M::VideoCallClosed, L"cn", L"The video call is closed and can not be switched again"},
      {M::VideoCallClosed, L"es", L"The video call is closed and can not be switched again"},
      {M::SosVideoCaption, L"zh", L"SOS报警视频"},
      {M::SosVideoCaption, L"en", L"sos alarm video"},
      {M::SosVideoCaption, L"ru", L"sos alarm video"},
      {M::SosVideoCaption, L"fr", L"sos alarm video"},
      {M::SosVideoCaption, L"de", L"sos alarm video"},
      {M::SosVideoCaption, L"pt", L"sos alarm video"},
      {M::SosVideoCaption, L"sp", L"sos alarm video"},
      {M::SosVideoCaption, L"jp", L"sos alarm video"},
      {M::SosVideoCaption, L"", L"sos alarm video"},
      {M::SosVideoCaption, L"EN", L"sos alarm video"},
      {M::SosVideoCaption, L"zh ", L"sos alarm video"},
      {M::SosVideoCaption, L"cn", L"sos alarm video"},
      {M::SosVideoCaption, L"es", L"sos alarm video"},
      {M::SosCallRequest, L"zh", L"有SOS呼叫请求"},
      {M::SosCallRequest, L"en", L"The have sos calling"},
      {M::SosCallRequest, L"ru", L"The have sos calling"},
      {M::SosCallRequest, L"fr", L"The have sos calling"},
      {M::SosCallRequest, L"de", L"The have sos calling"},
      {M::SosCallRequest, L"pt", L"The have sos calling"},
      {M::SosCallRequest, L"sp", L"The have sos calling"},
      {M::SosCallRequest, L"jp", L"The have sos calling"},
      {M::SosCallRequest, L"", L"The have sos calling"},
      {M::SosCallRequest, L"EN", L"The have sos calling"},
      {M::SosCallRequest, L"zh ", L"The have sos calling"},
      {M::SosCallRequest, L"cn", L"The have sos calling"},
      {M::SosCallRequest, L"es", L"The have sos calling"},
      {M::ServerIpFailed, L"zh", L"获取服务器IP失败"},
      {M::ServerIpFailed, L"en", L"Failed To Get Server IP"},
      {M::ServerIpFailed, L"ru", L"Не удалось получить IP-адрес сервера"},
      {M::ServerIpFailed, L"fr", L"Impossible d'obtenir le serveur IP"},
      {M::ServerIpFailed, L"de", L"Fehlgeschlagen-Server-IP zu erhalten"},
      {M::ServerIpFailed, L"pt", L"Não conseguiu obter IP do servidor"},
      {M::ServerIpFailed, L"sp", L"No se pudo obtener el servidor IP"},
      {M::ServerIpFailed, L"jp", L"サーバIPの取得に失敗しました"},
      {M::ServerIpFailed, L"", L"Failed To Get Server IP"},
      {M::ServerIpFailed, L"EN", L"Failed To Get Server IP"},
      {M::ServerIpFailed, L"zh ", L"Failed To Get Server IP"},
      {M::ServerIpFailed, L"cn", L"Failed To Get Server IP"},
      {M::ServerIpFailed, L"es", L"Failed To Get Server IP"},
      {M::RecordingNotDownloaded, L"zh", L"录音文件未能成功下载"},
      {M::RecordingNotDownloaded, L"en", L"Voice Recording File Was Not Successfully Downloaded"},
      {M::RecordingNotDownloaded, L"ru", L"Неудача скачивания документа звукозаписи"},
      {M::RecordingNotDownloaded, L"fr", L"Téléchargement du fichier audio non réussi"},
      {M::RecordingNotDownloaded, L"de", L"Aufnahme-Datei kann nicht erfolreich heruntergeladt werden"},
      {M::RecordingNotDownloaded, L"pt", L"Os arquivos de áudio não conseguiu baixar"},
      {M::RecordingNotDownloaded, L"sp", L"Se ha fallado en descargar el archivo de audio"},
      {M::RecordingNotDownloaded, L"jp", L"録音書類のロードに失敗しました"},
      {M::RecordingNotDownloaded, L"", L"Voice Recording File Was Not Successfully Downloaded"},
      {M::RecordingNotDownloaded, L"EN", L"Voice Recording File Was Not Successfully Downloaded"},
      {M::RecordingNotDownloaded, L"zh ", L"Voice Recording File Was Not Successfully Downloaded"},
      {M::RecordingNotDownloaded, L"cn", L"Voice Recording File Was Not Successfully Downloaded"},
      {M::RecordingNotDownloaded, L"es", L"Voice Recording File Was Not Successfully Downloaded"},
  };
  // One lookup per row, with no state carried between rows, so row order does not matter.
  for (const auto& c : cases) {
    // On failure the message is printed as its integer value and the code as a narrowed
    // std::string. Every code in the table is ASCII, so the narrowing prints it correctly.
    EXPECT_EQ(LanguageTexts::Lookup(c.message, c.language), c.text)
        << "message " << static_cast<int>(c.message) << " language '" << std::string(c.language.begin(), c.language.end())
        << "'";
  }
}

// Pins the fallbacks that do not equal the message's own English entry, separately from the table
// above.
TEST(LanguageTexts, FallbacksThatAreNotTheEnglishTranslation) {
  // One message has zh and en only and a fallback with a trailing blank; the
  // recall prompt falls back to another message's English text.
  EXPECT_EQ(LanguageTexts::Lookup(M::GroupEntryFailed, L"ru"), L"Enter In The Group Unsuccessful, Please Rety ");
  // RecallPrompt keeps its own text for a listed code.
  EXPECT_EQ(LanguageTexts::Lookup(M::RecallPrompt, L"zh"), L"呼叫没成功,是否重新呼叫");
  // An unlisted code gives CallFailedOrRejected's English text.
  EXPECT_EQ(LanguageTexts::Lookup(M::RecallPrompt, L"xx"), L"You Call Didn't Succeed or Rejected");
  // en is listed, so RecallPrompt's English entry differs from its own fallback.
  EXPECT_EQ(LanguageTexts::Lookup(M::RecallPrompt, L"en"), L"The call is not successful and whether to re-call");
  // CallFailedOrRejected has its own French entry, which is distinct from the text RecallPrompt
  // borrows.
  EXPECT_EQ(LanguageTexts::Lookup(M::CallFailedOrRejected, L"fr"), L"Votre appel ne réussit pas ou refusé");
  // For fr, SosCallRequest gives its shared fallback string, because only zh has its own text.
  EXPECT_EQ(LanguageTexts::Lookup(M::SosCallRequest, L"fr"), L"The have sos calling");
}

}  // namespace
