/*
 * Builds the HTML pages the dispatch console shows, and turns remote-control requests into
 * commands for the start page. The start page is kHead, the config as JSON, then kTail. Its script
 * calls the console's window.external methods and reports each call, and each page function the
 * console invokes, to /sim/events in order. It also polls /sim/page-commands every 250 ms and runs
 * each command through the same code a click runs. The video-call and SOS-video pages share
 * kWallStyle and kWallScript, and the wall header is fixed text. ParsePageCommand checks a request
 * target's query and builds one command object; PageCommandQueue holds such commands up to its cap
 * and hands them all over at once.
 */
#include "tools/sim/demo_page.h"

#include <algorithm>

#include "tools/sim/event_log.h"
#include "tools/sim/login_service.h"

namespace sim {
namespace {

constexpr const char* kHead = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Dispatch</title>
<style>
  body { margin: 0; font: 14px sans-serif; background: #eef1f4; color: #1d2733; }
  header { background: #1f4e79; color: #fff; padding: 10px 16px; display: flex; align-items: center; gap: 16px; }
  header h1 { font-size: 18px; margin: 0; flex: 1; }
  main { display: grid; grid-template-columns: 260px 1fr 300px; gap: 12px; padding: 12px; }
  section { background: #fff; border-radius: 6px; padding: 10px 12px; box-shadow: 0 1px 2px #0002; }
  h2 { font-size: 15px; margin: 0 0 8px; }
  ul { list-style: none; margin: 0; padding: 0; }
  li { padding: 6px 4px; border-bottom: 1px solid #e4e8ec; display: flex; align-items: center; gap: 6px; }
  li .name { flex: 1; }
  li.joined { background: #e3f1e3; }
  li.talking { background: #fff3c4; }
  .state { font-size: 12px; padding: 1px 6px; border-radius: 8px; background: #dde3ea; }
  .state.s2 { background: #bfe5bf; } .state.s9 { background: #f0c8c8; } .state.s3 { background: #f5dca8; }
  button { font: inherit; padding: 3px 8px; border-radius: 4px; border: 1px solid #8aa; background: #f7fafc; cursor: pointer; }
  #ptt { width: 100%; height: 90px; font-size: 20px; margin-top: 8px; background: #2e7d32; color: #fff; border: none; }
  #ptt.pressed { background: #c62828; }
  #talker { margin-top: 8px; min-height: 20px; font-weight: bold; }
  #sos { display: none; background: #c62828; color: #fff; }
  #sos button { background: #fff; color: #c62828; font-weight: bold; }
  #status { font-size: 12px; color: #445; min-height: 16px; margin-top: 6px; }
  #log { font: 11px monospace; max-height: 220px; overflow: auto; white-space: pre-wrap; }
</style>
</head>
<body>
<header>
  <h1>Dispatch console demo &mdash; <span id="me"></span></h1>
  <label>Language <select id="language">
    <option value="zh">中文</option><option value="en">English</option><option value="ru">Русский</option>
    <option value="fr">Français</option><option value="de">Deutsch</option><option value="pt">Português</option>
    <option value="sp">Español</option><option value="jp">日本語</option>
  </select></label>
</header>
<main>
  <div>
    <section>
      <h2>Groups</h2>
      <ul id="groups"></ul>
      <button id="leave">Leave group</button>
    </section>
    <section style="margin-top:12px">
      <h2>Talk</h2>
      <button id="ptt">Hold to talk (space)</button>
      <div id="talker"></div>
      <div id="status"></div>
    </section>
  </div>
  <div>
    <section id="sos">
      <h2>SOS alarm</h2>
      <div id="sos-text"></div>
      <button id="sos-stop">Stop the siren</button>
    </section>
    <section>
      <h2>Members</h2>
      <div id="call"></div>
      <ul id="members"></ul>
      <div style="margin-top:8px">
        <button id="temp-call">Call the ticked members</button>
        <button id="temp-close">End the group call</button>
      </div>
      <div style="margin-top:8px">
        <label>Panes <select id="panes">
          <option>1</option><option selected>4</option><option>6</option><option>8</option>
          <option>12</option><option>16</option>
        </select></label>
        <button id="video-call">Video call</button>
        <button id="video-close">Close video</button>
      </div>
    </section>
  </div>
  <div>
    <section>
      <h2>Recordings</h2>
      <ul id="recordings"></ul>
      <button id="rec-refresh">Refresh</button> <button id="rec-stop">Stop playing</button>
    </section>
    <section style="margin-top:12px">
      <h2>Events</h2>
      <div id="log"></div>
    </section>
  </div>
</main>
<script>
var SIM = )PAGE";

// report chains every POST on one promise, so entries reach the service in the order they were
// made; a failed POST is caught so later ones still go. ext reports before it calls, so a method
// the browser lacks is still recorded, and its error only shows in the status line. Each remote
// command reuses the button functions, so the console sees a command as it sees a click. At
// startup the page reports its size and loads the recordings, then calls I_InitializeOcx,
// m_select_language and m_CHeckVersion in that order, and only then starts polling.
constexpr const char* kTail = R"PAGE(;
(function () {
  'use strict';
  var user = SIM.user;
  var stateNames = {0: 'idle', 1: 'idle', 2: 'online', 3: 'busy', 4: 'no answer', 9: 'offline'};
  var chain = Promise.resolve();
  var callPeer = 0;
  var pressed = false;

  function $(id) { return document.getElementById(id); }
  function memberById(id) {
    for (var i = 0; i < SIM.members.length; i++) if (SIM.members[i].id === id) return SIM.members[i];
    return null;
  }
  function nameOf(id) { var m = memberById(id); return m ? m.name + ' (' + id + ')' : String(id); }
  function log(text) {
    var line = document.createElement('div');
    line.textContent = new Date().toLocaleTimeString() + ' ' + text;
    $('log').insertBefore(line, $('log').firstChild);
  }
  function status(text) { $('status').textContent = text; }

  // Reports an entry to the service, in order.
  function report(kind, name, args) {
    var body = JSON.stringify({kind: kind, name: name, args: Array.prototype.slice.call(args)});
    chain = chain.then(function () {
      return fetch('/sim/events', {method: 'POST', body: body, headers: {'Content-Type': 'application/json'}});
    }).catch(function () {});
  }
  // Calls a console method and reports it.
  function ext(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    report('external', name, args);
    try {
      var fn = window.external && window.external[name];
      if (typeof fn !== 'function') throw new Error('not offered by this browser');
      return fn.apply(window.external, args);
    } catch (e) {
      status(name + ': ' + e.message);
      return undefined;
    }
  }

  function stateText(state) { return stateNames.hasOwnProperty(state) ? stateNames[state] : 'state ' + state; }
  function showState(id, state) {
    var m = memberById(id);
    if (m) m.state = state;
    var el = document.querySelector('[data-state="' + id + '"]');
    if (el) { el.textContent = stateText(state); el.className = 'state s' + state; }
  }
  function showTalking(id, talking) {
    var row = document.querySelector('[data-member="' + id + '"]');
    if (row) row.classList.toggle('talking', talking);
    $('talker').textContent = talking ? 'Talking: ' + (id === user ? 'you' : nameOf(id)) : '';
  }
  function showCall(text) { $('call').textContent = text; }

  // --- Page functions the console calls ---------------------------------------
  window.uschatStaus = function (id, type, state) {
    report('page', 'uschatStaus', arguments);
    showTalking(id, state === 1);
    log('talk ' + nameOf(id) + ' type ' + type + ' ' + (state === 1 ? 'started' : 'stopped'));
  };
  window.usingroupStaus = function (id, type, state) {
    report('page', 'usingroupStaus', arguments);
    showState(id, state);
    if (id === callPeer) {
      if (state === 2) showCall('In a call with ' + nameOf(id));
      else { showCall('Call with ' + nameOf(id) + ' ended (' + stateText(state) + ')'); callPeer = 0; }
    }
    log('status ' + nameOf(id) + ' type ' + type + ': ' + stateText(state));
  };
  window.Open_SOS = function (code, time, sender, lat, lon) {
    report('page', 'Open_SOS', arguments);
    $('sos-text').textContent = 'SOS from ' + nameOf(sender) + ' at ' + new Date(time * 1000).toLocaleString() +
        ', position ' + lat + ', ' + lon;
    $('sos').style.display = 'block';
    log('SOS from ' + nameOf(sender));
  };
  window.client2PC = function (partner) {
    report('page', 'client2PC', arguments);
    callPeer = partner;
    showCall('Call from ' + nameOf(partner) + ' taken');
    log('incoming call from ' + nameOf(partner));
  };

  // --- Building the lists -------------------------------------------------------
  function button(text, onclick) {
    var b = document.createElement('button');
    b.textContent = text;
    b.addEventListener('click', onclick);
    return b;
  }
  function span(cls, text) { var s = document.createElement('span'); s.className = cls; s.textContent = text; return s; }

  function joinGroup(id) {
    var ids = [id];
    SIM.groups.forEach(function (g) { if (g.id !== id) ids.push(g.id); });
    var joined = ext('m_group_in', user, ids.join(','));
    document.querySelectorAll('[data-group]').forEach(function (li) {
      li.classList.toggle('joined', Number(li.getAttribute('data-group')) === id);
    });
    status(joined === 0 ? 'The group could not be joined' : 'Joined ' + id);
  }
  SIM.groups.forEach(function (g) {
    var li = document.createElement('li');
    li.setAttribute('data-group', g.id);
    li.appendChild(span('name', g.name + ' (' + g.id + ')'));
    li.appendChild(button('Join', function () { joinGroup(g.id); }));
    $('groups').appendChild(li);
  });
  function leaveGroup() {
    ext('m_group_out', user);
    document.querySelectorAll('[data-group]').forEach(function (li) { li.classList.remove('joined'); });
  }
  $('leave').addEventListener('click', leaveGroup);
  function callMember(id) {
    callPeer = id;
    showCall('Calling ' + nameOf(id) + '...');
    ext('m_record_inone', user, id);
  }
  function hangUp(id) {
    ext('m_hang', user, id);
    if (callPeer === id) { callPeer = 0; showCall(''); }
  }

  SIM.members.forEach(function (m) {
    var li = document.createElement('li');
    li.setAttribute('data-member', m.id);
    var tick = document.createElement('input');
    tick.type = 'checkbox';
    tick.value = m.id;
    tick.className = 'tick';
    li.appendChild(tick);
    li.appendChild(span('name', m.name + ' (' + m.id + ')'));
    var st = span('state s' + m.state, stateText(m.state));
    st.setAttribute('data-state', m.id);
    li.appendChild(st);
    li.appendChild(button('Call', function () { callMember(m.id); }));
    li.appendChild(button('Hang up', function () { hangUp(m.id); }));
    $('members').appendChild(li);
  });
  function tickedIds() {
    var ids = [];
    document.querySelectorAll('.tick:checked').forEach(function (t) { ids.push(t.value); });
    return ids;
  }
  $('temp-call').addEventListener('click', function () {
    var ids = tickedIds();
    if (ids.length === 0) { status('Tick the members to call first'); return; }
    ext('m_temp_group_call', user, ids.join(';'));
  });
  $('temp-close').addEventListener('click', function () { ext('m_temp_group_close', user); });

  // --- Video call ----------------------------------------------------------------
  // The wall shows each member's name from the list given first; a ";" in a
  // name would split the list, so it becomes a ",".
  function videoCall() {
    var ids = tickedIds();
    if (ids.length === 0) { status('Tick the members for the video call first'); return; }
    var names = ids.map(function (id) {
      var m = memberById(Number(id));
      return (m ? m.name : String(id)).replace(/;/g, ',');
    });
    ext('m_video_member_name', ids.join(';'), names.join(';'));
    ext('m_SetVideoNum', Number($('panes').value));
    ext('m_video_call', user, ids.join(';'));
    status('Video call with ' + names.join(', '));
    log('video call with ' + names.join(', '));
  }
  function closeVideo() {
    ext('m_CloseVideoWin');
    status('Video closed');
  }
  $('video-call').addEventListener('click', videoCall);
  $('video-close').addEventListener('click', closeVideo);

  // --- Talk button and space bar -------------------------------------------------
  function press() {
    if (pressed) return;
    pressed = true;
    $('ptt').classList.add('pressed');
    ext('m_record_insome');
  }
  function release() {
    if (!pressed) return;
    pressed = false;
    $('ptt').classList.remove('pressed');
    ext('m_record_out');
  }
  $('ptt').addEventListener('mousedown', function (e) { e.preventDefault(); press(); });
  $('ptt').addEventListener('mouseup', release);
  $('ptt').addEventListener('mouseleave', release);
  $('ptt').addEventListener('touchstart', function (e) { e.preventDefault(); press(); });
  $('ptt').addEventListener('touchend', release);
  document.addEventListener('keydown', function (e) {
    if (e.code !== 'Space' || e.target.tagName === 'INPUT' || e.target.tagName === 'SELECT') return;
    e.preventDefault();
    if (!e.repeat) press();
  });
  document.addEventListener('keyup', function (e) {
    if (e.code !== 'Space') return;
    e.preventDefault();
    release();
  });

  // --- SOS, recordings, language ---------------------------------------------------
  function stopSiren() {
    ext('m_StopPlayWarn');
    $('sos').style.display = 'none';
  }
  $('sos-stop').addEventListener('click', stopSiren);
  function loadRecordings() {
    fetch('/sim/recordings').then(function (r) { return r.json(); }).then(function (list) {
      $('recordings').textContent = '';
      list.forEach(function (rec) {
        var li = document.createElement('li');
        li.appendChild(span('name', rec.title));
        li.appendChild(button('Play', function () {
          ext('m_broad_play', new URL(rec.url, location.href).href, 0);
        }));
        $('recordings').appendChild(li);
      });
    }).catch(function () { status('The recordings could not be listed'); });
  }
  $('rec-refresh').addEventListener('click', loadRecordings);
  $('rec-stop').addEventListener('click', function () { ext('m_broad_play_stop', ''); });
  $('language').value = SIM.language;
  $('language').addEventListener('change', function () { ext('m_select_language', $('language').value); });

  // --- Remote control ---------------------------------------------------------------
  // Commands queued at the service ("POST /sim/page") run the buttons' own
  // code, so window.external sees them as it sees a click.
  var remote = {
    'join': function (c) { joinGroup(c.group); },
    'leave': leaveGroup,
    'talk-press': press,
    'talk-release': release,
    'call': function (c) { callMember(c.member); },
    'hangup': function (c) { hangUp(c.member); },
    'stop-siren': stopSiren,
    // Ticks exactly the members asked for and picks the panes, then presses the button.
    'video-call': function (c) {
      document.querySelectorAll('.tick').forEach(function (t) {
        t.checked = c.members.indexOf(Number(t.value)) >= 0;
      });
      if (c.panes) $('panes').value = String(c.panes);
      videoCall();
    },
    'close-video': closeVideo
  };
  function pollRemote() {
    fetch('/sim/page-commands').then(function (r) { return r.json(); }).then(function (commands) {
      commands.forEach(function (c) {
        if (remote.hasOwnProperty(c.action)) remote[c.action](c);
      });
    }).catch(function () {}).then(function () { setTimeout(pollRemote, 250); });
  }

  // The size the console shows the page at, and each change of it: whether
  // the page fits the window it is shown in.
  function reportViewport() { report('view', 'size', [window.innerWidth, window.innerHeight]); }
  window.addEventListener('resize', reportViewport);

  $('me').textContent = 'dispatcher ' + user;
  reportViewport();
  loadRecordings();
  ext('I_InitializeOcx', user, 0);
  ext('m_select_language', SIM.language);
  ext('m_CHeckVersion', '0');
  pollRemote();
})();
</script>
</body>
</html>
)PAGE";

// The wall's pages share their look and the page functions the console
// calls on the column's document.
constexpr const char* kWallStyle = R"PAGE(<style>
  body { margin: 0; font: 13px sans-serif; background: #16212e; color: #e8eef5; overflow: hidden; }
  h1 { font-size: 15px; margin: 0; padding: 10px 12px; background: #1f4e79; }
  h1.sos { background: #c62828; }
  ul { list-style: none; margin: 0; padding: 6px 8px; }
  li { padding: 6px 6px; margin-bottom: 4px; border-radius: 4px; background: #22303f; display: flex; gap: 6px; align-items: center; }
  li .name { flex: 1; }
  li.talking { background: #6b5a12; }
  .state { font-size: 11px; padding: 1px 6px; border-radius: 8px; background: #44546a; }
  .state.s2 { background: #2e7d32; } .state.s9 { background: #8e2b2b; } .state.s3 { background: #a06a10; }
  #note { font-size: 11px; color: #9fb0c2; padding: 4px 12px; }
</style>
)PAGE";

// Starts with ";" to end the "var SIM = " statement that the page builders emit before it. It
// builds one row per SIM.members entry (no rows if the list is absent) and keys each row by
// data-member, so the page functions can find the row by id. Every page function reports its call
// with kind "page" before it changes anything. A state code missing from stateNames shows as
// "state N".
constexpr const char* kWallScript = R"PAGE(;
(function () {
  'use strict';
  var stateNames = {0: 'idle', 1: 'idle', 2: 'online', 3: 'busy', 4: 'no answer', 9: 'offline'};
  var chain = Promise.resolve();
  function $(id) { return document.getElementById(id); }
  function report(name, args) {
    var body = JSON.stringify({kind: 'page', name: name, args: Array.prototype.slice.call(args)});
    chain = chain.then(function () {
      return fetch('/sim/events', {method: 'POST', body: body, headers: {'Content-Type': 'application/json'}});
    }).catch(function () {});
  }
  function stateText(state) { return stateNames.hasOwnProperty(state) ? stateNames[state] : 'state ' + state; }
  function row(id) { return document.querySelector('[data-member="' + id + '"]'); }
  function note(text) { $('note').textContent = new Date().toLocaleTimeString() + ' ' + text; }
  (SIM.members || []).forEach(function (m) {
    var li = document.createElement('li');
    li.setAttribute('data-member', m.id);
    var name = document.createElement('span');
    name.className = 'name';
    name.textContent = m.name;
    var st = document.createElement('span');
    st.className = 'state s' + m.state;
    st.textContent = stateText(m.state);
    li.appendChild(name);
    li.appendChild(st);
    $('members').appendChild(li);
  });
  window.uschatvedioStaus = function (id, type, talking) {
    report('uschatvedioStaus', arguments);
    var r = row(id);
    if (r) r.classList.toggle('talking', talking === 1);
    note((talking === 1 ? 'talking: ' : 'stopped: ') + id);
  };
  window.usingroupvedioStaus = function (id, type, state) {
    report('usingroupvedioStaus', arguments);
    var r = row(id);
    if (r) {
      var st = r.querySelector('.state');
      st.className = 'state s' + state;
      st.textContent = stateText(state);
    }
    note(id + ': ' + stateText(state));
  };
  window.updateforvideoweb = function () {
    report('updateforvideoweb', arguments);
    note('shown again');
  };
})();
</script>
</body>
</html>
)PAGE";

// Needs no config: a fixed title bar whose clock is set once on load and then again every second.
constexpr const char* kWallHeader = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Video wall</title>
<style>
  html, body { margin: 0; height: 100%; font: 16px sans-serif; background: #1f4e79; color: #fff; overflow: hidden; }
  body { display: flex; align-items: center; padding: 0 18px; box-sizing: border-box; gap: 18px; }
  h1 { font-size: 20px; margin: 0; flex: 1; }
  #clock { font-variant-numeric: tabular-nums; }
</style>
</head>
<body>
<h1>Video wall &mdash; dispatch console demo</h1>
<span id="clock"></span>
<script>
(function () {
  function tick() { document.getElementById('clock').textContent = new Date().toLocaleString(); }
  tick();
  setInterval(tick, 1000);
})();
</script>
</body>
</html>
)PAGE";

// JSON inside a script element: no "<" may start a closing tag.
std::string ScriptSafeJson(const Json::Value& value) {
  // Built a character at a time from the JSON text, so the output is that text with only "<"
  // replaced.
  std::string out;
  for (char c : JsonText(value)) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// kHead ends in "var SIM = " and kTail opens with ";", so the escaped config becomes the page's
// SIM object.
std::string StartPageHtml(const Json::Value& config) {
  return std::string(kHead) + ScriptSafeJson(config) + kTail;
}

// The head and body are built inline around kWallStyle. The body must hold ul#members and
// div#note, which kWallScript fills, before the script and its SIM config.
std::string WallScreenHtml(const Json::Value& config) {
  return std::string("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Video call</title>\n") +
         kWallStyle + "</head>\n<body>\n<h1>Video call</h1>\n<ul id=\"members\"></ul>\n<div id=\"note\"></div>\n" +
         "<script>\nvar SIM = " + ScriptSafeJson(config) + kWallScript;
}

// The same fixed page on every call; it takes no config.
std::string WallHeaderHtml() { return kWallHeader; }

// The SIM object here is a copy of config whose members list is replaced by one entry for the
// sender. Any other fields are left as given.
std::string SosVideoHtml(const Json::Value& config) {
  // The sender is the one member the SOS video shows.
  Json::Value page = config;
  // The row takes its id from config["sender"] and its name from config["name"].
  Json::Value sender(Json::objectValue);
  sender["id"] = config["sender"];
  sender["name"] = config["name"];
  // State 2 is the code the wall script names "online", so the sender's row shows as online.
  sender["state"] = 2;
  // Replaces any members list config already carried, so only the sender gets a row.
  page["members"] = Json::Value(Json::arrayValue);
  page["members"].append(sender);
  return std::string("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>SOS video</title>\n") +
         kWallStyle + "</head>\n<body>\n<h1 class=\"sos\">SOS video</h1>\n<ul id=\"members\"></ul>\n" +
         "<div id=\"note\"></div>\n<script>\nvar SIM = " + ScriptSafeJson(page) + kWallScript;
}

namespace {

// The pane counts the start page's Panes select offers; the page sets that select to the command's
// value.
bool IsPaneCount(uint32_t n) { return n == 1 || n == 4 || n == 6 || n == 8 || n == 12 || n == 16; }

// "members=ID;ID..." (";" or "," between ids) and an optional pane count.
std::optional<Json::Value> ParseVideoCall(const std::string& target, std::string* error) {
  // Shaped as the start page's remote table expects: action "video-call", a members array of
  // numbers, and an optional panes.
  Json::Value command(Json::objectValue);
  command["action"] = "video-call";
  command["members"] = Json::Value(Json::arrayValue);
  // A missing members key gives an empty list, which the count check below refuses. Commas become
  // ";" so both separators split the list the same way.
  std::string list = QueryValue(target, "members").value_or("");
  for (char& c : list) {
    if (c == ',') c = ';';
  }
  size_t at = 0;
  // `at <= size` lets a trailing or doubled separator yield an empty piece, which is checked like
  // any id rather than skipped. For "3;5" the pieces are "3" and "5", then at = 4 > 3 stops the
  // loop. For "3;" the second piece is "" at at = 2.
  while (at <= list.size() && !list.empty()) {
    // find gives npos after the last separator; min clamps it to the end, so the last piece runs
    // to the end of the list.
    const size_t end = std::min(list.find(';', at), list.size());
    const std::string piece = list.substr(at, end - at);
    const std::optional<uint32_t> id = ParseDecimal32(piece);
    // Zero is refused as an id, and so is any piece ParseDecimal32 does not accept. The first bad
    // piece ends the whole parse.
    if (!id || *id == 0) {
      *error = "members=ID;ID... holds something that is not a member id";
      return std::nullopt;
    }
    command["members"].append(*id);
    at = end + 1;
  }
  // An empty list also ends here. The count is bounded by kMaxVideoPanes, so a command never asks
  // for more members than that.
  if (command["members"].empty() || command["members"].size() > kMaxVideoPanes) {
    *error = "members=ID;ID... needs 1 to 16 member ids";
    return std::nullopt;
  }
  // An absent or empty panes leaves the key out, and the page then keeps whatever its Panes select
  // shows.
  if (QueryValue(target, "panes").value_or("").empty()) return command;
  const std::optional<uint32_t> panes = QueryNumber(target, "panes");
  // The panes value must parse as a number and be one of the counts IsPaneCount accepts; anything
  // else fails the whole command.
  if (!panes || !IsPaneCount(*panes)) {
    *error = "panes must be 1, 4, 6, 8, 12 or 16";
    return std::nullopt;
  }
  command["panes"] = *panes;
  return command;
}

}  // namespace

// Builds the command object for one request target, or nullopt with *error set. Exactly one of the
// two is produced.
std::optional<Json::Value> ParsePageCommand(const std::string& target, std::string* error) {
  struct Action {
    const char* name;
    // Also the key the id is stored under in the command, which is the field the page reads
    // (c.group, c.member).
    const char* id;  // the id the action needs, or nullptr
  };
  // The actions that carry at most one numeric id. video-call is not in this table because it
  // takes a list and a pane count.
  static constexpr Action kActions[] = {
      {"join", "group"},   {"leave", nullptr},   {"talk-press", nullptr},  {"talk-release", nullptr},
      {"call", "member"},  {"hangup", "member"}, {"stop-siren", nullptr},  {"close-video", nullptr},
  };
  const std::string action = QueryValue(target, "action").value_or("");
  // Handled before the table because its members list and optional panes need their own checks.
  if (action == "video-call") return ParseVideoCall(target, error);
  // A linear search by exact name. A missing action compares as "" and matches nothing, so the
  // error reads unknown action "".
  for (const Action& a : kActions) {
    if (action != a.name) continue;
    Json::Value command(Json::objectValue);
    command["action"] = action;
    if (a.id != nullptr) {
      // Unlike the video-call ids, a zero id is not refused here; only a missing or unparsable one
      // is.
      const std::optional<uint32_t> id = QueryNumber(target, a.id);
      if (!id) {
        *error = std::string(a.id) + "=ID is missing";
        return std::nullopt;
      }
      command[a.id] = *id;
    }
    // Actions without an id come back as just {"action": name}.
    return command;
  }
  *error = "unknown action \"" + action + "\"";
  return std::nullopt;
}

// Refuses with false once the queue holds cap_ commands. The commands already queued are kept, and
// the refused one is not queued.
bool PageCommandQueue::Push(Json::Value command) {
  std::lock_guard<std::mutex> lock(mu_);
  if (commands_.size() >= cap_) return false;
  commands_.push_back(std::move(command));
  return true;
}

// Moves every queued command out in push order and empties the queue, so a command is handed over
// at most once. An empty queue gives an empty array, for which the page's poll runs nothing.
Json::Value PageCommandQueue::TakeAll() {
  Json::Value all(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mu_);
  // The moves happen under the lock, so a Push from another thread lands either before this take
  // or after it, never between.
  for (Json::Value& c : commands_) all.append(std::move(c));
  commands_.clear();
  return all;
}

}  // namespace sim
