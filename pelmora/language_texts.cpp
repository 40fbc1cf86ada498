/*
 * Looks up the twelve shell messages by exact language code and returns a translation shaped by
 * the message's format. Every message has its own format, an optional fallback and one slot per
 * code. Lookup scans the slots in kCodes order and formats the first non-null slot whose code
 * equals the language. If none matches, it returns the fallback (or the en slot) unformatted.
 */
#include "pelmora/language_texts.h"

#include <array>

namespace pelmora {

namespace {

// How a found translation is shown: as it stands, or through "%6s" (padded
// on the left with blanks to six characters) or "%6s " (the same and one
// blank after).
enum class Format : uint8_t { AsIs, Pad6, Pad6Blank };

// Index i here names the language of texts[i] in every kMessages entry, so this order and each
// texts array must stay aligned; index 1 ("en") is also the fallback slot.
constexpr std::array<const wchar_t*, LanguageTexts::kCodeCount> kCodes = {
    L"zh", L"en", L"ru", L"fr", L"de", L"pt", L"sp", L"jp"};

// One message's texts. Lookup formats only a matched translation, never the fallback.
struct MessageTexts {
  Format format;
  // Returned as it stands: GroupEntryFailed's fallback already carries the trailing blank that
  // Pad6Blank would add.
  const wchar_t* fallback;  // nullptr: the en translation
  // A null slot is skipped by Lookup, so asking for that language gives the fallback.
  std::array<const wchar_t*, LanguageTexts::kCodeCount> texts;  // by code; nullptr: not translated
};

// In the order of LanguageMessage. The texts are the console's own, shown to
// the dispatcher exactly as they stand (spelling and blanks included).
constexpr std::array<MessageTexts, 12> kMessages = {{
    // VideoConferenceBusy
    {Format::AsIs, nullptr,
     {L"视频会议正在进行中，请关闭视频后重新操作",
      L"The video conference is in progress. Please exit the video and try again",
      L"Повторите операцию после того, как видео-конференции в прогресс, пожалуйста, выйдите из видео",
      L"Recommencez l'opération après la conférence vidéo est en cours, s'il vous plaît quitter la vidéo",
      L"Starten Sie den Betrieb nach der Videokonferenz im Gange ist, verlassen Sie bitte das Video",
      L"Reiniciar a operação após a conferência de vídeo está em andamento, por favor saia o vídeo",
      L"Reinicie la operación después de la conferencia de vídeo está en curso, por favor salga el video",
      L"ビデオ会議が進行中である後の動作を再起動して、ビデオを終了してください"}},
    // CallFailedOrRejected
    {Format::Pad6, nullptr,
     {L"您的呼叫没成功或者对方拒绝",
      L"You Call Didn't Succeed or Rejected",
      L"Ваш звонок не является успешным илиотказался",
      L"Votre appel ne réussit pas ou refusé",
      L"Ihr Anruf nicht erfolgreich ist oderverweigert",
      L"A sua chamada não for bem sucedida ou recusado",
      L"Su llamada no tiene éxito o rechazada",
      L"あなたの呼び出しが成功しないか、または拒否しました"}},
    // GroupEntryFailed
    {Format::Pad6Blank, L"Enter In The Group Unsuccessful, Please Rety ",
     {L"没有成功进入群组",
      L"Enter In The Group Unsuccessful, Please Rety",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    // TempGroupNotStarted
    {Format::AsIs, nullptr,
     {L"您没有成功发起临时群组",
      L"You Did Not Successfully Initiate Temporary Group",
      L"Не успешно открываете временную группу",
      L"Vous n'avez pas réussi à créer le groupe temporaire",
      L"Sie haben einer temporären Gruppe nicht erfolgreiche eingeführt",
      L"Você não tem o lançamento bem sucedido de um grupo temporário",
      L"Se ha fallado en lanzar un grupo temporal",
      L"一時的なグループの申請に成功しませんでした"}},
    // InSpeaking
    {Format::AsIs, nullptr,
     {L"正在讲话",
      L"In Speaking",
      L"Говорить ",
      L"Parole en cours",
      L"reden gerade",
      L"Em discurso,",
      L"En discurso",
      L"話しています"}},
    // NotOnlineOrNotInGroup
    {Format::AsIs, nullptr,
     {L"您没有在线或者没有成功进入群组",
      L"You Are Not Online Or Have Not Successfully Entered Group",
      L"Вы не онлайн или не успешно входит в группу",
      L"Vous êtes hors ligne ou vous n'avez pas réussi à vous adhérer au groupe",
      L"Sie sind nicht Online,oder Sie haben einer Gruppe nicht erfolgreiche eingetreten",
      L"Você não está on-line ou não entrou com sucesso o grupo",
      L"Usted no está en línea o no entra correctamente en el grupo",
      L"オフライン状態になっている又はグループに入ることに失敗しました"}},
    // RecallPrompt
    {Format::Pad6, L"You Call Didn't Succeed or Rejected",
     {L"呼叫没成功,是否重新呼叫",
      L"The call is not successful and whether to re-call",
      L"Вызов не является успешным, нужно ли повторно вызов",
      L"Appel ne réussit pas, que ce soit à nouveau appel",
      L"Anruf nicht erfolgreich ist, ob neu-Call",
      L"Chamada não for bem sucedida, quer para re-call",
      L"La llamada no tiene éxito, ya sea para volver a la llamada",
      L"呼び出しは、成功しないコールを再するかどうか"}},
    // VideoCallClosed
    {Format::AsIs, nullptr,
     {L"视频通话已关闭，不能再次切换",
      L"The video call is closed and can not be switched again",
      L"Видеовызова закрыт, может не быть включен снова",
      L"Appel vidéo est fermé, ne peut pas être commuté à nouveau",
      L"Videoanruf geschlossen ist, kann nicht wieder eingeschaltet werden",
      L"Chamada de vídeo está fechado, não pode ser ligado novamente",
      L"Videollamada está cerrado, no se puede cambiar de nuevo",
      L"ビデオ通話を閉じ、再び切り替えることはできませんされています"}},
    // SosVideoCaption
    {Format::AsIs, nullptr,
     {L"SOS报警视频",
      L"sos alarm video",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    // SosCallRequest
    {Format::Pad6, nullptr,
     {L"有SOS呼叫请求",
      L"The have sos calling",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr}},
    // ServerIpFailed
    {Format::AsIs, nullptr,
     {L"获取服务器IP失败",
      L"Failed To Get Server IP",
      L"Не удалось получить IP-адрес сервера",
      L"Impossible d'obtenir le serveur IP",
      L"Fehlgeschlagen-Server-IP zu erhalten",
      L"Não conseguiu obter IP do servidor",
      L"No se pudo obtener el servidor IP",
      L"サーバIPの取得に失敗しました"}},
    // RecordingNotDownloaded
    {Format::AsIs, nullptr,
     {L"录音文件未能成功下载",
      L"Voice Recording File Was Not Successfully Downloaded",
      L"Неудача скачивания документа звукозаписи",
      L"Téléchargement du fichier audio non réussi",
      L"Aufnahme-Datei kann nicht erfolreich heruntergeladt werden",
      L"Os arquivos de áudio não conseguiu baixar",
      L"Se ha fallado en descargar el archivo de audio",
      L"録音書類のロードに失敗しました"}},
}};

// Pads on the left to six wchar_t units, then adds a blank for Pad6Blank. With Pad6, "abc" becomes
// "   abc"; with Pad6Blank, "   abc ". Text of six or more units gets no padding but still gets
// the trailing blank.
std::wstring Formatted(Format format, const std::wstring& text) {
  std::wstring out;
  // The size check keeps 6 - size from going negative; unsigned wraparound would ask for a huge
  // fill.
  if (format != Format::AsIs && text.size() < 6) out.assign(6 - text.size(), L' ');
  out += text;
  if (format == Format::Pad6Blank) out += L' ';
  return out;
}

}  // namespace

// Returns nullptr outside 0..kCodeCount-1, for example for -1 or 8.
const wchar_t* LanguageTexts::Code(int index) {
  return index >= 0 && index < kCodeCount ? kCodes[index] : nullptr;
}

std::wstring LanguageTexts::Lookup(LanguageMessage message, const std::wstring& language) {
  // at() throws std::out_of_range for a LanguageMessage value past the twelve entries rather than
  // reading beyond the array.
  const MessageTexts& m = kMessages.at(static_cast<size_t>(message));
  for (int i = 0; i < kCodeCount; ++i) {
    // An empty language, or a code with a null slot, matches nothing. For example, "ru" with
    // SosVideoCaption falls through to the en text.
    if (m.texts[i] && language == kCodes[i]) return Formatted(m.format, m.texts[i]);
  }
  // Neither branch is formatted. With no fallback, RecallPrompt-style Pad6 messages show the raw
  // en text, not the padded one.
  return m.fallback ? m.fallback : m.texts[1];
}

}  // namespace pelmora
