#include "rpc/web_page.hpp"

namespace velmora::rpc {

namespace {

// clang-format off
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="ja">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmora リモート操作</title>
<style>
:root { --bg:#0f1220; --panel:#181c2e; --line:#2a3050; --text:#e6e8f2; --dim:#9aa0bd; --accent:#3ad1c6; --down:#4aa3ff; --up:#ff7ac6; --bad:#ff5c6c; }
* { box-sizing: border-box; }
body { margin:0; font-family: "Noto Sans CJK JP", "Noto Sans JP", "Hiragino Sans", "Yu Gothic", sans-serif; background:var(--bg); color:var(--text); font-size:14px; }
header { display:flex; align-items:center; gap:16px; padding:12px 20px; background:var(--panel); border-bottom:1px solid var(--line); flex-wrap:wrap; }
header h1 { font-size:18px; margin:0; color:var(--accent); }
#totals { display:flex; gap:16px; color:var(--dim); flex-wrap:wrap; }
#totals b { color:var(--text); font-weight:600; }
main { padding:16px 20px; max-width:1100px; margin:0 auto; }
.add { display:flex; gap:8px; flex-wrap:wrap; margin-bottom:12px; background:var(--panel); padding:12px; border:1px solid var(--line); border-radius:8px; }
.add input[type=text] { flex:1 1 320px; padding:8px; border-radius:6px; border:1px solid var(--line); background:#0b0e19; color:var(--text); }
button, .filebtn { padding:7px 12px; border-radius:6px; border:1px solid var(--line); background:#232946; color:var(--text); cursor:pointer; font:inherit; }
button:hover, .filebtn:hover { border-color:var(--accent); }
button.danger { border-color:#6b2a35; color:#ffb3bd; }
.filebtn input { display:none; }
#message { min-height:20px; color:var(--dim); margin:4px 0 10px; }
#message.error { color:var(--bad); }
.task { background:var(--panel); border:1px solid var(--line); border-radius:8px; padding:10px 12px; margin-bottom:8px; }
.row1 { display:flex; justify-content:space-between; gap:12px; align-items:center; }
.name { font-weight:600; overflow:hidden; text-overflow:ellipsis; white-space:nowrap; }
.actions { display:flex; gap:6px; flex-shrink:0; }
.bar { height:8px; background:#0b0e19; border-radius:4px; overflow:hidden; margin:8px 0 6px; }
.bar > div { height:100%; background:linear-gradient(90deg, var(--accent), var(--down)); }
.meta { display:flex; gap:14px; color:var(--dim); flex-wrap:wrap; font-size:13px; }
.meta .down { color:var(--down); } .meta .up { color:var(--up); } .meta .err { color:var(--bad); }
.confirm { margin-top:8px; display:flex; gap:8px; align-items:center; color:var(--dim); }
#empty { color:var(--dim); text-align:center; padding:40px; }
</style>
</head>
<body>
<header>
  <h1>Velmora リモート操作</h1>
  <div id="totals">
    <span>↓ <b id="total-down">0 B/s</b></span>
    <span>↑ <b id="total-up">0 B/s</b></span>
    <span>タスク <b id="total-count">0</b></span>
    <span>稼働中 <b id="total-active">0</b></span>
    <span>停止中 <b id="total-paused">0</b></span>
  </div>
</header>
<main>
  <div class="add">
    <input type="text" id="magnet" placeholder="magnet:?xt=urn:btih:... を貼り付け" autocomplete="off">
    <button id="add-magnet">マグネットリンクを追加</button>
    <label class="filebtn">.torrent ファイルを追加<input type="file" id="file" accept=".torrent,application/x-bittorrent" multiple></label>
  </div>
  <div id="message"></div>
  <div id="list"></div>
  <div id="empty" hidden>タスクはありません</div>
</main>
<script>
"use strict";
const RPC = "/transmission/rpc";
let sessionId = "";
const STATUS = ["停止中", "検証待ち", "検証中", "ダウンロード待ち", "ダウンロード中", "シード待ち", "シード中"];
const FIELDS = ["id", "name", "status", "percentDone", "rateDownload", "rateUpload", "totalSize",
                "sizeWhenDone", "leftUntilDone", "eta", "error", "errorString", "uploadedEver"];

async function rpc(method, args) {
  const body = JSON.stringify({ method: method, arguments: args || {} });
  for (let attempt = 0; attempt < 2; attempt++) {
    const response = await fetch(RPC, { method: "POST", body: body, credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Transmission-Session-Id": sessionId } });
    if (response.status === 409) { sessionId = response.headers.get("X-Transmission-Session-Id") || ""; continue; }
    if (!response.ok) throw new Error("HTTP " + response.status);
    const reply = await response.json();
    if (reply.result !== "success") throw new Error(reply.result);
    return reply.arguments;
  }
  throw new Error("セッションIDを取得できません");
}

function bytes(n) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0; n = Number(n) || 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n.toFixed(0) : n.toFixed(i >= 2 ? 2 : 1)) + " " + units[i];
}
function speed(n) { return bytes(n) + "/s"; }
function eta(s) {
  if (s < 0) return "";
  if (s >= 3600) return "残り " + Math.floor(s / 3600) + "時間" + String(Math.floor(s % 3600 / 60)).padStart(2, "0") + "分";
  if (s >= 60) return "残り " + Math.floor(s / 60) + "分" + String(s % 60).padStart(2, "0") + "秒";
  return "残り " + s + "秒";
}
function say(text, isError) {
  const m = document.getElementById("message");
  m.textContent = text; m.className = isError ? "error" : "";
}
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

const confirming = new Set();

function taskCard(t) {
  const card = el("div", "task"); card.dataset.id = t.id;
  const row = el("div", "row1");
  row.appendChild(el("div", "name", t.name));
  const actions = el("div", "actions");
  if (t.status === 0) {
    const b = el("button", "resume", "▶ 再開"); b.onclick = () => act("torrent-start", t.id, "▶ 再開しました: " + t.name); actions.appendChild(b);
  } else {
    const b = el("button", "pause", "■ 一時停止"); b.onclick = () => act("torrent-stop", t.id, "■ 一時停止しました: " + t.name); actions.appendChild(b);
  }
  const r = el("button", "remove danger", "× 削除"); r.onclick = () => { confirming.add(t.id); refresh(); }; actions.appendChild(r);
  row.appendChild(actions); card.appendChild(row);
  const bar = el("div", "bar"); const fill = el("div");
  fill.style.width = (Math.max(0, Math.min(1, t.percentDone)) * 100).toFixed(1) + "%";
  bar.appendChild(fill); card.appendChild(bar);
  const meta = el("div", "meta");
  meta.appendChild(el("span", "pct", (t.percentDone * 100).toFixed(1) + "%"));
  meta.appendChild(el("span", "", bytes(t.sizeWhenDone - t.leftUntilDone) + " / " + bytes(t.sizeWhenDone)));
  meta.appendChild(el("span", "state", t.error ? "※ エラー" : STATUS[t.status] || "?"));
  meta.appendChild(el("span", "down", "↓ " + speed(t.rateDownload)));
  meta.appendChild(el("span", "up", "↑ " + speed(t.rateUpload)));
  if (t.status === 4) meta.appendChild(el("span", "", eta(t.eta)));
  if (t.error) meta.appendChild(el("span", "err", t.errorString));
  card.appendChild(meta);
  if (confirming.has(t.id)) {
    const c = el("div", "confirm");
    c.appendChild(el("span", "", "このタスクを削除しますか?"));
    const keep = el("button", "remove-keep", "リストから削除"); keep.onclick = () => remove(t, false);
    const wipe = el("button", "remove-files danger", "ファイルも削除"); wipe.onclick = () => remove(t, true);
    const cancel = el("button", "remove-cancel", "キャンセル"); cancel.onclick = () => { confirming.delete(t.id); refresh(); };
    c.append(keep, wipe, cancel); card.appendChild(c);
  }
  return card;
}

async function act(method, id, done) {
  try { await rpc(method, { ids: [id] }); say(done); } catch (e) { say("※ " + e.message, true); }
  refresh();
}
async function remove(t, withFiles) {
  confirming.delete(t.id);
  try {
    await rpc("torrent-remove", { ids: [t.id], "delete-local-data": withFiles });
    say(withFiles ? "✓ タスクとファイルを削除しました: " + t.name : "✓ タスクをリストから削除しました: " + t.name);
  } catch (e) { say("※ " + e.message, true); }
  refresh();
}
function added(reply) {
  const t = reply["torrent-added"] || reply["torrent-duplicate"];
  say(reply["torrent-added"] ? "✓ 追加しました: " + t.name : "既に登録済みです: " + t.name);
}

let refreshing = false;
async function refresh() {
  if (refreshing) return;
  refreshing = true;
  try {
    const [list, stats] = await Promise.all([rpc("torrent-get", { fields: FIELDS }), rpc("session-stats")]);
    const box = document.getElementById("list");
    box.replaceChildren(...list.torrents.map(taskCard));
    document.getElementById("empty").hidden = list.torrents.length > 0;
    document.getElementById("total-down").textContent = speed(stats.downloadSpeed);
    document.getElementById("total-up").textContent = speed(stats.uploadSpeed);
    document.getElementById("total-count").textContent = stats.torrentCount;
    document.getElementById("total-active").textContent = stats.activeTorrentCount;
    document.getElementById("total-paused").textContent = stats.pausedTorrentCount;
  } catch (e) { say("※ 接続エラー: " + e.message, true); }
  refreshing = false;
}

document.getElementById("add-magnet").onclick = async () => {
  const input = document.getElementById("magnet");
  const link = input.value.trim();
  if (!link) { say("※ マグネットリンクを入力してください", true); return; }
  try { added(await rpc("torrent-add", { filename: link })); input.value = ""; } catch (e) { say("※ " + e.message, true); }
  refresh();
};
document.getElementById("file").onchange = async (event) => {
  for (const file of event.target.files) {
    const data = new Uint8Array(await file.arrayBuffer());
    let text = "";
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    try { added(await rpc("torrent-add", { metainfo: btoa(text) })); } catch (e) { say("※ " + file.name + ": " + e.message, true); }
  }
  event.target.value = "";
  refresh();
};
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)PAGE";
// clang-format on

}  // namespace

std::string_view web_page_html() {
    return kPage;
}

}  // namespace velmora::rpc
