// Differential test of the URL parser against the URL Standard's reference implementation (whatwg-url).
// Usage: node compare.mjs <url-probe> <urltestdata.json>
//
// Inputs: the WPT cases; their hosts under every special scheme and a non-special one; their labels
// rewritten (upper case, full-width forms, percent-encoding, hyphens at either end, ASCII symbols and
// non-ASCII letters added, repeated into long labels); labels combined from small pieces (ASCII symbols,
// hyphens, letters of several scripts, marks, joiners, right-to-left letters, digits, characters that map
// to others), given as they are and as A-labels; and every code point of the Basic Multilingual Plane
// and of the mathematical, symbol and emoji blocks, inside a label and as a label of its own. Each input
// goes through url-probe and through the reference: the hrefs (or failure) must be equal.
//
// Two rules decide instead of the reference:
// - The WPT data holds where it and the reference disagree: for its own inputs, and for every input whose
//   host carries an "xn--" label of a WPT case that the two judge differently (that label then decides as
//   in the WPT case).
// - Hosts holding a code point that the system's libidn2 does not know as the reference does (its tables
//   are Unicode 14; see `libidn2Behind`) may fail where the reference accepts them.
//
// Exit status: 0 all agree, 1 differences (listed), 77 the reference is not installed (skipped).
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";

let URL, punycode;
try {
  ({ URL } = await import("whatwg-url"));
  punycode = (await import("punycode/punycode.js")).default;
} catch {
  console.log("the reference is not installed in tests/url-reference (scripts/setup.sh installs it): skipped");
  process.exit(77);
}

const [probe, wptFile] = process.argv.slice(2);
if (!probe || !wptFile) {
  console.error("usage: node compare.mjs <url-probe> <urltestdata.json>");
  process.exit(2);
}

// url-probe reads one input a line, "input" or "input<TAB>base". Both parsers drop tabs and newlines
// before anything else, so removing them here changes neither answer.
const flat = (s) => s.replace(/[\t\n\r]/g, "");

function reference(input, base) {
  try {
    return new URL(input, base ?? undefined).href;
  } catch {
    return "failure";
  }
}

// Code points that libidn2 2.3 (Unicode 14 tables) refuses where the reference's tables (Unicode 17) map,
// ignore or allow them: assigned since, or given another status by UTS #46 since (Georgian capitals,
// Hangul fillers and other default-ignorable code points, U+04C0, U+2132, U+2183).
const libidn2Behind = [
  [0x04c0, 0x04c0], [0x088f, 0x088f], [0x0897, 0x0897], [0x0c5c, 0x0c5c], [0x0cdc, 0x0cdc], [0x0cf3, 0x0cf3],
  [0x0ece, 0x0ece], [0x10a0, 0x10c5], [0x115f, 0x1160], [0x17b4, 0x17b5], [0x1806, 0x1806], [0x180e, 0x180e],
  [0x1acf, 0x1add], [0x1ae0, 0x1aeb], [0x1b4e, 0x1b4f], [0x1b7f, 0x1b7f], [0x1c89, 0x1c8a], [0x2061, 0x2063],
  [0x206a, 0x206f], [0x20c1, 0x20c1], [0x2132, 0x2132], [0x2183, 0x2183], [0x2427, 0x2429], [0x2b96, 0x2b96],
  [0x3164, 0x3164], [0x31e4, 0x31e5], [0xa7cb, 0xa7cf], [0xa7d2, 0xa7d2], [0xa7d4, 0xa7d4], [0xa7da, 0xa7dc],
  [0xa7f1, 0xa7f1], [0xfbc3, 0xfbd2], [0xfd90, 0xfd91], [0xfdc8, 0xfdce], [0xffa0, 0xffa0],
  [0x1df25, 0x1df2a], [0x1e030, 0x1e06d], [0x1e08f, 0x1e08f], [0x1e4d0, 0x1e4f9], [0x1e5d0, 0x1e5fa],
  [0x1e5ff, 0x1e5ff], [0x1e6c0, 0x1e6de], [0x1e6e0, 0x1e6f5], [0x1e6fe, 0x1e6ff], [0x1f6d8, 0x1f6d8],
  [0x1f6dc, 0x1f6dc], [0x1f774, 0x1f77f], [0x1f7d9, 0x1f7d9], [0x1f8b2, 0x1f8bb], [0x1f8c0, 0x1f8c1],
  [0x1f8d0, 0x1f8d8], [0x1fa54, 0x1fa57], [0x1fa75, 0x1fa77], [0x1fa87, 0x1fa8a], [0x1fa8e, 0x1fa8f],
  [0x1faad, 0x1faaf], [0x1fabb, 0x1fabf], [0x1fac6, 0x1fac6], [0x1fac8, 0x1fac8], [0x1facd, 0x1facf],
  [0x1fada, 0x1fadc], [0x1fadf, 0x1fadf], [0x1fae8, 0x1faea], [0x1faef, 0x1faef], [0x1faf7, 0x1faf8],
];
const behind = (s) => [...s].some((ch) => {
  const c = ch.codePointAt(0);
  return libidn2Behind.some(([lo, hi]) => c >= lo && c <= hi);
});

// ---------------------------------------------------------------------------------------------------
// Inputs

const wpt = JSON.parse(readFileSync(wptFile, "utf8")).filter((c) => typeof c !== "string");
const cases = new Map(); // "input\tbase" -> {input, base, expected}
const add = (input, base, expected) => {
  input = flat(input);
  base = base == null ? undefined : flat(base);
  const key = base === undefined ? input : `${input}\t${base}`;
  if (!cases.has(key)) cases.set(key, { input, base, expected });
};
for (const c of wpt) add(c.input, c.base, c.failure ? "failure" : c.href);

// The host of an input as written: after the scheme and slashes, after the last "@", up to the path,
// query or fragment, without a port. Rough, which is fine: anything is an input here.
function hostText(input) {
  const m = /^[\x00-\x20]*[A-Za-z][A-Za-z0-9+.-]*:[/\\]*([^/\\?#]*)/.exec(input);
  if (!m) return null;
  let host = m[1].slice(m[1].lastIndexOf("@") + 1);
  if (!host.startsWith("[")) host = host.replace(/:[0-9]*$/, "");
  return host;
}

const hosts = new Set();
for (const c of wpt) {
  const h = hostText(flat(c.input));
  if (h && !h.startsWith("[")) hosts.add(h);
}

const fullWidth = (s) =>
  [...s].map((ch) => (ch >= "!" && ch <= "~" ? String.fromCodePoint(ch.codePointAt(0) + 0xfee0) : ch)).join("");
const percentEncode = (s) =>
  [...Buffer.from(s, "utf8")].map((b) => "%" + b.toString(16).toUpperCase().padStart(2, "0")).join("");
const labelRewrites = [
  (l) => l.toUpperCase(),
  fullWidth,
  percentEncode,
  (l) => `-${l}`,
  (l) => `${l}-`,
  (l) => `-${l}-`,
  (l) => `${l}--`,
  (l) => `xn--${l}`,
  (l) => `${l}é`,
  (l) => `é${l}`,
  (l) => `${l}~é`,
  (l) => `☃${l}!`,
  (l) => `ß${l}`,
  (l) => `${l}\u0301`,
  (l) => `${l}ＡＢ`,
  (l) => l.repeat(Math.ceil(70 / Math.max(1, l.length))),
  (l) => `${l}${"é".repeat(60)}`,
];

for (const host of hosts) {
  for (const scheme of ["http", "https", "ws", "wss", "ftp", "file", "foo"]) add(`${scheme}://${host}/`);
  add(`http:/${host}/#`);
  const labels = host.split(".");
  for (let i = 0; i < labels.length; ++i) {
    for (const rewrite of labelRewrites) {
      const changed = labels.slice();
      changed[i] = rewrite(labels[i]);
      add(`https://${changed.join(".")}/`);
    }
  }
}

// Labels made of pieces: two of any, three of the core ones.
const core = [
  "a", "Z", "1", "-", "--", "_", "~", "!", "*", "$", "=", "`", "{", "%41", "%", "%e2%98%83",
  "é", "É", "ü", "ß", "ẞ", "ς", "ΣΑ", "☃", "💩", "你好", "ＡＢ", "－", "ｘｎ－－", "xn--", "xn--n3h", "XN--TDA",
  "\u0301", "\u200c", "\u200d", "\u00ad", "·", "⒈", "。", "א", "ا", "١", "۱", "\u05b0", "ब्", "\ufffd",
];
const more = [
  "\u0338", "ﬁ", "㍿", "ǅ", "Ⅻ", "①", "½", "⑴", "㈀", "℃", "ᄀ", "ᅡ", "か", "\u3099", "\u200b", "\ufe0f",
  "\u0640", "ก", "\u0e31", "क", "\u094d", "\u064b", "\u0375", "\u30fb", "\u05f3", "Ⓐ", "Σ", "İ", "\ufdfa", "﹣",
  "ᢆ", "\u0f71", "ꡀ", "ء", "\u0670", "٪", "→", "©", "\u20dd",
];
const all = [...core, ...more];
const decoded = (p) => {
  try {
    return decodeURIComponent(p);
  } catch {
    return p;
  }
};
for (const p of all) {
  for (const q of all) {
    add(`http://${p}${q}/`);
    add(`http://a.${p}${q}.b/`);
    add(`https://א.${p}${q}/`);
    const label = decoded(p + q);
    if (/[^\x00-\x7f]/u.test(label)) add(`http://xn--${punycode.encode(label)}/`);
  }
}
for (const p of core) for (const q of core) for (const r of core) add(`wss://${p}${q}${r}/`);
for (const letter of ["a", "é", "☃", "ß", "א", "-", "ᄀ", "ब्‍", "\u0301", "ب\u200cب"]) {
  for (const n of [20, 31, 32, 33, 57, 58, 59, 63, 64, 100, 250, 300]) {
    add(`https://${letter.repeat(n)}/`);
    add(`https://x.${"a".repeat(n)}${letter}.y/`);
    add(`https://${"é".repeat(n)}${letter}-/`);
  }
}

// Punycode's overflow edge (deltas above 2^31 - 1): a code point after many ASCII ones, and digits.
for (const n of [16726, 16727]) add(`http://${"a".repeat(n)}\u{1F600}/`);
add("http://xn--99999999/");
add(`http://xn--${"a".repeat(300)}-zzzzzzzzzz/`);

// Every code point of the Basic Multilingual Plane and of the mathematical, symbol and emoji blocks.
for (const [first, last] of [[0x80, 0xffff], [0x1d400, 0x1faff]]) {
  for (let c = first; c <= last; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    const ch = String.fromCodePoint(c);
    add(`http://a${ch}b/`);
    add(`http://${ch}/`);
  }
}

// ---------------------------------------------------------------------------------------------------
// The rule for the WPT data: every "xn--" label (lower-cased) of a WPT case the reference judges
// otherwise, with the WPT verdict. A generated input holding such a label follows the WPT case: failure
// if the WPT case fails, else the reference's answer for the input with that label swapped for a plain
// ASCII one (swapped back in the answer).

const overruled = new Map(); // label -> "failure" | "valid"
let wptDisagreements = 0;
for (const c of wpt) {
  const want = c.failure ? "failure" : c.href;
  if (reference(flat(c.input), c.base == null ? undefined : flat(c.base)) === want) continue;
  ++wptDisagreements;
  for (const label of (hostText(flat(c.input)) ?? "").toLowerCase().split(".")) {
    if (label.startsWith("xn--")) overruled.set(label, c.failure ? "failure" : "valid");
  }
}

let decidedByWpt = 0;
// The expected answer and where it comes from.
function expectedFor(input, base) {
  const host = hostText(input) ?? "";
  const labels = host.split(".");
  for (const [label, verdict] of overruled) {
    const at = labels.findIndex((l) => l.toLowerCase() === label);
    if (at < 0) continue;
    ++decidedByWpt;
    if (verdict === "failure") return ["failure", "WPT data"];
    const standIn = "wpt-label-stand-in";
    const swapped = labels.slice();
    swapped[at] = standIn;
    return [reference(input.replace(host, swapped.join(".")), base).replace(standIn, label), "WPT data"];
  }
  return [reference(input, base), "reference"];
}

// ---------------------------------------------------------------------------------------------------
// Compare

const list = [...cases.values()];
const stdin = list.map((c) => (c.base === undefined ? c.input : `${c.input}\t${c.base}`)).join("\n") + "\n";
const run = spawnSync(probe, [], { input: Buffer.from(stdin, "utf8"), maxBuffer: 1 << 30 });
if (run.status !== 0) {
  console.error(`url-probe failed: status ${run.status}, signal ${run.signal}\n${run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.toString("utf8").split("\n");
lines.pop();
if (lines.length !== list.length) {
  console.error(`url-probe answered ${lines.length} lines for ${list.length} inputs`);
  process.exit(1);
}

const differences = [];
let lagging = 0;
list.forEach((c, i) => {
  const [want, source] = c.expected === undefined ? expectedFor(c.input, c.base) : [c.expected, "WPT data"];
  if (lines[i] === want) return;
  if (lines[i] === "failure" && c.expected === undefined && behind(c.input)) {
    ++lagging;
    return;
  }
  const where = c.base === undefined ? "" : ` (base ${JSON.stringify(c.base)})`;
  differences.push(`${JSON.stringify(c.input)}${where}: ours ${JSON.stringify(lines[i])}, ${source} ${JSON.stringify(want)}`);
});

console.log(
  `${list.length} inputs compared: ${differences.length} differ. ${wpt.length} WPT cases, ${wptDisagreements} ` +
    `where the WPT data and the reference disagree, ${decidedByWpt} inputs decided by their "xn--" labels; ` +
    `${lagging} refused for code points libidn2 does not know yet.`,
);
for (const d of differences) console.log(d);
process.exit(differences.length === 0 ? 0 : 1);
