// The Display page: one file, no outside fetch. It redeems the grant in its URL's
// fragment (which never reaches a server), keeps the device token it gets, and draws
// each frame the Core relays: the engine's residual projection, rows far to near, each
// row's fill before its line so nearer rows hide farther ones, then the cores.
#include <string>

#include "display_tls.hpp"
#include "displays.hpp"

namespace tarsel::core {

namespace {

// A dark page with the headline strip (#state) on top and #field taking the rest; min-height:0
// lets the field shrink inside the flex column. #note floats over the canvas for pairing and
// connection messages. .failed marks a failed span in the headline, and .strong brightens the
// whole strip. The safe-area padding keeps content inside the visible screen, since the viewport
// meta asks for viewport-fit=cover. The canvas is sized here in CSS pixels; draw() sets its
// backing size to that box times devicePixelRatio. Any edit here changes the style hash in
// displayPagePolicy too, as both come from this constant.
const char *const kStyle = R"css(
html,body{margin:0;height:100%;background:#050608;color:#e2dfd7;overflow:hidden}
body{display:flex;flex-direction:column;font:12px/1.4 ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;
  padding:env(safe-area-inset-top) env(safe-area-inset-right) env(safe-area-inset-bottom) env(safe-area-inset-left);
  box-sizing:border-box}
#state{flex:none;padding:10px 14px 8px;letter-spacing:.08em;text-transform:uppercase;white-space:nowrap;
  overflow:hidden;text-overflow:ellipsis;color:rgba(226,223,215,.72);border-bottom:1px solid rgba(226,223,215,.08)}
#state .failed{color:#e0735f}
#state.strong{color:#f1eee6}
#field{flex:1;position:relative;min-height:0}
canvas{position:absolute;inset:0;width:100%;height:100%}
#note{position:absolute;left:0;right:0;top:42%;padding:0 28px;text-align:center;letter-spacing:.08em;
  color:rgba(226,223,215,.6);text-transform:uppercase}
#note small{display:block;margin-top:10px;text-transform:none;letter-spacing:0;color:rgba(226,223,215,.42)}
)css";

// Runs at load: start() takes a grant from the fragment, posts it with a device name to /d/redeem,
// and on 201 keeps the returned token in localStorage; if redeeming fails, a token kept earlier is
// still used. follow() then polls /d/frame?after=seq at most every 250 ms. A 200 decodes and draws
// the frame, 204 means nothing new, 401 forgets the token, and anything else waits 1 s, doubling
// up to 10 s. decode() accepts only the TSLR magic and version 1. Heights are quarter pixels, and
// each later column is a signed byte step, with -128 escaping to a full 16-bit value.
const char *const kScript = R"js(
"use strict";
const KEY = "tarsel.display";
const body = document.body, stateLine = document.getElementById("state"), note = document.getElementById("note");
const canvas = document.getElementById("canvas"), ctx = canvas.getContext("2d");
let saved = null, last = null, seq = 0, wait = 1000, asked = 0;
try { saved = JSON.parse(localStorage.getItem(KEY)); } catch (e) {}

function show(text, detail) {
  note.textContent = text;
  if (detail) { const s = document.createElement("small"); s.textContent = detail; note.appendChild(s); }
  note.hidden = !text;
}
function headline(spans, strong) {
  stateLine.textContent = "";
  stateLine.classList.toggle("strong", !!strong);
  (spans || []).forEach((s, i) => {
    const e = document.createElement("span");
    e.textContent = (i ? " · " : "") + s.text;
    if (s.failed) e.className = "failed";
    stateLine.appendChild(e);
  });
}
function deviceName() {
  const ua = navigator.userAgent;
  if (/iPhone/.test(ua)) return "iPhone";
  if (/iPad/.test(ua)) return "iPad";
  if (/Android/.test(ua)) return /Mobile/.test(ua) ? "Android phone" : "Android tablet";
  return "Browser";
}

// The residual projection, little-endian: header, three layers of rows, cores.
function decode(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 0;
  const u8 = () => v.getUint8(at++), i8 = () => v.getInt8(at++);
  const i16 = () => { const x = v.getInt16(at, true); at += 2; return x; };
  const u16 = () => { const x = v.getUint16(at, true); at += 2; return x; };
  if (String.fromCharCode(u8(), u8(), u8(), u8()) !== "TSLR") throw new Error("not a residual projection");
  const version = u16(), width = u16(), height = u16(), columns = u8(), layerCount = u8(), coreCount = u8();
  at++;
  if (version !== 1) throw new Error("residual version " + version);
  const layers = [];
  let rows = 0;
  for (let l = 0; l < layerCount; l++) {
    const count = u8();
    const fill = [u8(), u8(), u8(), u8() / 255];
    const widths = [u8(), u8(), u8(), u8()].map(w => w / 16);
    const alphas = [u8(), u8(), u8(), u8()].map(a => a / 255);
    const list = [];
    for (let r = 0; r < count; r++) {
      const tints = [[u8(), u8(), u8()], [u8(), u8(), u8()], [u8(), u8(), u8()]];
      const art = u8() / 255;
      const ys = new Float32Array(columns);
      let y = i16();
      ys[0] = y / 4;
      for (let j = 1; j < columns; j++) {
        const d = i8();
        y = d === -128 ? i16() : y + d;
        ys[j] = y / 4;
      }
      const slopes = [], drawn = [];
      for (let b = 0; b < 12; b++) { const x = u8(); for (let k = 0; k < 4; k++) slopes.push((x >> (2 * k)) & 3); }
      for (let b = 0; b < 6; b++) { const x = u8(); for (let k = 0; k < 8; k++) drawn.push((x >> k) & 1); }
      list.push({ tints, art, ys, slopes, drawn });
    }
    rows += count;
    layers.push({ fill, widths, alphas, rows: list });
  }
  const cores = [];
  for (let c = 0; c < coreCount; c++)
    cores.push({ x: i16() / 4, y: i16() / 4, r: u8() / 4, rgb: [u8(), u8(), u8()], w: u8() / 255 });
  return { width, height, columns, layers, cores, rows };
}

function draw() {
  const ratio = window.devicePixelRatio || 1, box = canvas.getBoundingClientRect();
  const pw = Math.max(1, Math.round(box.width * ratio)), ph = Math.max(1, Math.round(box.height * ratio));
  if (canvas.width !== pw || canvas.height !== ph) { canvas.width = pw; canvas.height = ph; }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, pw, ph);
  if (!last) return;
  const f = last;
  // The view as large as it fits, and up to a third larger when the phone's shape is
  // far from the view's (upright, mostly): the edges go before the FIELD gets small.
  const s = Math.min(Math.max(pw / f.width, ph / f.height), 1.35 * Math.min(pw / f.width, ph / f.height));
  ctx.setTransform(s, 0, 0, s, (pw - f.width * s) / 2, (ph - f.height * s) / 2);
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, 0, f.width, f.height);
  ctx.clip();
  const step = f.width / (f.columns - 1), bottom = f.height + 60;
  for (const layer of f.layers) {
    const [fr, fg, fb, fa] = layer.fill;
    const fillStyle = `rgba(${fr * fa | 0},${fg * fa | 0},${fb * fa | 0},${fa})`;
    for (const row of layer.rows) {
      ctx.globalAlpha = 1;
      ctx.fillStyle = fillStyle;
      ctx.beginPath();
      ctx.moveTo(0, bottom);
      for (let j = 0; j < f.columns; j++) ctx.lineTo(j * step, row.ys[j]);
      ctx.lineTo(f.width, bottom);
      ctx.fill();
      const g = ctx.createLinearGradient(0, 0, f.width, 0);
      row.tints.forEach((t, i) => g.addColorStop(i / 2, `rgb(${t[0]},${t[1]},${t[2]})`));
      ctx.strokeStyle = g;
      ctx.lineCap = "round";
      const artA = 0.34 + 0.66 * row.art, artW = 0.7 + 0.3 * row.art;
      for (let b = 0; b < 4; b++) {
        ctx.beginPath();
        let any = false;
        for (let l = 0; l < f.columns - 1; l++) {
          if (!row.drawn[l] || row.slopes[l] !== b) continue;
          ctx.moveTo(l * step, row.ys[l]);
          ctx.lineTo((l + 1) * step, row.ys[l + 1]);
          any = true;
        }
        if (!any) continue;
        // The bucket's width already carries the frame's scale and the layer's width.
        ctx.lineWidth = Math.max(0.6, layer.widths[b] * artW);
        ctx.globalAlpha = Math.min(1, layer.alphas[b] * artA);
        ctx.stroke();
      }
    }
  }
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = "lighter";
  // A core keeps a few pixels of glow however small the FIELD is drawn, and shows
  // between its pulses: on a phone across the room it is the work going on.
  const least = 7 * ratio / s;
  for (const c of f.cores) {
    const radius = Math.max(c.r, least), [r, gr, b] = c.rgb, w = Math.min(1, 0.3 + c.w);
    const g = ctx.createRadialGradient(c.x, c.y, 0, c.x, c.y, radius);
    g.addColorStop(0, `rgba(${r},${gr},${b},${w})`);
    g.addColorStop(0.3, `rgba(${r},${gr},${b},${w * 0.55})`);
    g.addColorStop(1, `rgba(${r},${gr},${b},0)`);
    ctx.fillStyle = g;
    ctx.fillRect(c.x - radius, c.y - radius, 2 * radius, 2 * radius);
  }
  ctx.globalCompositeOperation = "source-over";
  ctx.restore();
}

function receive(frame) {
  const bin = atob(frame.residual), bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  last = decode(bytes);
  seq = frame.seq;
  headline(frame.headline, frame.strong);
  show("");
  draw();
  body.dataset.rows = last.rows;
  body.dataset.cores = last.cores.length;
  body.dataset.seq = seq;
}

function stop(text, detail) {
  localStorage.removeItem(KEY);
  saved = null;
  body.dataset.paired = "false";
  body.dataset.state = "revoked";
  last = null;
  draw();
  headline([]);
  show(text, detail);
}

async function follow() {
  for (;;) {
    // At most four frames a second, as many as the app posts: a quarter second between
    // requests costs nothing live and leaves the phone's radio and battery alone.
    const gap = 250 - (Date.now() - asked);
    if (gap > 0) await new Promise(r => setTimeout(r, gap));
    asked = Date.now();
    let res;
    try {
      res = await fetch("/d/frame?after=" + seq, { headers: { Authorization: "Bearer " + saved.token }, cache: "no-store" });
    } catch (e) {
      res = null;
    }
    if (res && res.status === 401)
      return stop("This display was revoked", "Pair it again from the computer with a fresh code.");
    if (res && res.status === 200) {
      try { receive(await res.json()); body.dataset.state = "live"; wait = 1000; continue; } catch (e) {}
    }
    if (res && res.status === 204) { wait = 1000; continue; }
    body.dataset.state = "reconnecting";
    if (!last) show("Reconnecting", "The computer's Core is not answering; this display keeps trying.");
    await new Promise(r => setTimeout(r, wait));
    wait = Math.min(wait * 2, 10000);
  }
}

async function start() {
  const given = new URLSearchParams(location.hash.slice(1)).get("grant");
  // The one-time secret leaves the address bar and the history at once.
  if (location.hash) history.replaceState(null, "", location.pathname);
  if (given) {
    show("Pairing");
    try {
      const res = await fetch("/d/redeem", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ grant: given, name: deviceName() }) });
      if (res.status === 201) {
        const r = await res.json();
        saved = { deviceId: r.deviceId, token: r.token, expiresAt: r.expiresAt };
        localStorage.setItem(KEY, JSON.stringify(saved));
      } else if (!saved) {
        body.dataset.paired = "false";
        body.dataset.state = "refused";
        return show("This code has expired or was already used", "Show a new code on the computer and scan it again.");
      }
    } catch (e) {
      if (!saved) { body.dataset.paired = "false"; body.dataset.state = "unreachable"; return show("The computer could not be reached", "Scan the code again."); }
    }
  }
  if (!saved || !saved.token) {
    body.dataset.paired = "false";
    body.dataset.state = "unpaired";
    return show("Not paired", "Open Add Display on the computer and scan its code.");
  }
  body.dataset.paired = "true";
  show("Waiting for the FIELD");
  follow();
}

window.addEventListener("resize", draw);
start();
)js";

// Builds the whole document as one string. Style and script are inlined between their tags byte
// for byte, and the hashes in displayPagePolicy rely on that, since a browser hashes an inline
// element's exact text. The body starts with data-paired, data-state, data-rows, data-cores and
// data-seq at idle values. The script rewrites them as it pairs and receives frames; state becomes
// live, reconnecting, revoked, refused, unreachable or unpaired. So the page's condition shows in
// the DOM and not only on the canvas.
std::string pageHtml() {
    // The ids state, field, canvas and note are the ones the script looks up when it starts;
    // renaming one here alone makes getElementById return null. The script tag comes last in the
    // body, so those elements exist when it runs.
    return std::string("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">"
                       "<meta name=\"color-scheme\" content=\"dark\"><meta name=\"theme-color\" content=\"#050608\">"
                       "<title>Tarsel Display</title><style>") +
           kStyle +
           "</style></head><body data-paired=\"false\" data-state=\"starting\" data-rows=\"0\" data-cores=\"0\" "
           "data-seq=\"0\"><div id=\"state\"></div><div id=\"field\"><canvas id=\"canvas\"></canvas>"
           "<div id=\"note\"></div></div><script>" +
           kScript + "</script></body></html>\n";
}

}  // namespace

// Built on first call as a function-local static, which the language initialises once even if
// several threads call at the same moment. It is returned by reference, so every caller serves the
// same bytes.
const std::string &displayPageHtml() {
    static const std::string page = pageHtml();
    return page;
}

// A Content-Security-Policy value. default-src 'none' blocks every kind not listed. The inline
// script and style are allowed only by their SHA-256 in base64, computed from the same kScript and
// kStyle that pageHtml embeds, so editing either keeps the two in step. connect-src 'self' is what
// lets fetch reach /d/redeem and /d/frame. frame-ancestors 'none' refuses embedding in frames, and
// base-uri and form-action 'none' turn those off.
const std::string &displayPagePolicy() {
    // Only this page's own script and style run, and it talks to its own origin only.
    static const std::string policy = "default-src 'none'; script-src 'sha256-" + base64(sha256(kScript)) +
                                      "'; style-src 'sha256-" + base64(sha256(kStyle)) +
                                      "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'";
    // The policy matches only the page from displayPageHtml: under it, a page with any other
    // inline text would have its script and style blocked.
    return policy;
}

}  // namespace tarsel::core
