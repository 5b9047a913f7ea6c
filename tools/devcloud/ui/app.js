// Demo page of the local cloud: offers the shell's page functions with plain controls and shows
// what each call answers. Tests read window.results.
"use strict";

window.results = [];

// The drawing formats the cloud opens as files (the local cloud says which in its config).
const formats = (window.devcloud && window.devcloud.formats) || [];

// Page functions the shell offers, with the arguments the controls ask for, in groups; `label`
// names the button when it is not the function's name.
const calls = [
  { name: "shellInfo", args: [] },
  // Log in with an API key (the local cloud accepts demo-key-0001 unless started with --key).
  { group: "Account", name: "shellAccount", args: [] },
  { group: "Account", name: "shellSaveKey", args: [{ label: "key", value: "demo-key-0001" }] },
  { group: "Account", name: "shellLogout", args: [] },
  { group: "Language", name: "shellSetLang", args: [{ label: "l", value: "en" }] },
  { group: "Language", name: "shellSetLang", args: [{ label: "l", value: "zh-CN" }] },
  { group: "Drawings folder", name: "shellFolders", args: [] },
  { group: "Drawings folder", name: "shellSaveFolders", args: [{ label: "drawings" }] },
  { group: "Drawings folder", name: "shellCheckFolder", args: [{ label: "p" }] },
  { group: "Drawings folder", name: "shellPickFolder", args: [{ label: "title", value: "Drawings folder" }, { label: "start" }] },
  { group: "Output folders", name: "shellOutputDir", args: [{ label: "machine", value: "saw-1" }, { label: "change", type: "boolean" }] },
  { group: "Output folders", name: "shellOutputDirs", args: [] },
  // Drawings go to the cloud as whole folders, or as files of one format with their companions.
  { group: "Drawings upload", name: "shellUploadFolders", label: "Upload folders", args: [] },
  { group: "Drawings upload", name: "shellOpenFiles", label: "Open files",
    args: [{ label: "format", type: "select", options: formats, value: formats.includes("dxt") ? "dxt" : formats[0] }] },
  // The local cloud makes a package for any job at /v1/jobs/<job>/export/<machine>.zip; the job
  // "empty" has no files and "evil" one with a bad name.
  // A drawing of the CAD application goes to the drawing service as a job; the page hears of the
  // drawing, the local tables' stages and every job record through qidPicked, qidLocal, qidProgress.
  { group: "Drawing import", name: "shellQidOptions", label: "Import options", args: [] },
  { group: "Drawing import", name: "shellImportQid", label: "Import drawing",
    args: [{ label: "use local data tables", type: "boolean" }] },
  { group: "Drawing import", name: "shellCancelQid", label: "Cancel import", args: [] },
  { group: "Export", name: "shellWriteExport", label: "Write export",
    args: [{ label: "download", value: "/v1/jobs/J1024/export/saw-1.zip", wide: true },
           { label: "machine", value: "saw-1" }, { label: "prefix", value: "J1024" }] },
  { group: "Update", name: "shellUpgrade", label: "Upgrade", args: [] },
  // The page's printer settings live in the shell's local settings, one object per id.
  { group: "Printer settings", name: "shellPrinters", args: [] },
  { group: "Printer settings", name: "shellPrinterSave", args: [{ label: "data", type: "json", wide: true,
    value: '{"id":"zebra-1","type":"zpl","connection":"tcp","address":"127.0.0.1:9100","dpi":203}' }] },
  { group: "Printer settings", name: "shellPrinterDelete", args: [{ label: "id", value: "zebra-1" }] },
  { group: "Printers", name: "shellWindowsPrinters", args: [] },
  { group: "Printers", name: "shellDefaultPrinter", args: [] },
  // One panel per delivery: a PDF for the viewer, raw ZPL or TSPL to a network printer ("tcp") or a
  // queue, and page images through the printer's driver.
  { group: "Print", name: "shellPrint", label: "Print PDF",
    args: [{ label: "doc", value: "labels J1024" }],
    make: ([doc]) => [printRequest("pdf", { doc, pdf: base64(labelPdf(doc)) })] },
  { group: "Print", name: "shellPrint", label: "Print ZPL",
    args: [{ label: "connection", type: "select", options: ["tcp", "queue"], value: "tcp" },
           { label: "address", value: "127.0.0.1:9100" }, { label: "doc", value: "labels J1024" },
           { label: "raw", value: "^XA^FO50,50^A0N,40,40^FDJ1024 part 1^FS^XZ", wide: true }],
    make: ([connection, address, doc, raw]) => [printRequest("zpl", { connection, address, doc, raw: base64(raw) })] },
  { group: "Print", name: "shellPrint", label: "Print TSPL",
    args: [{ label: "connection", type: "select", options: ["tcp", "queue"], value: "queue" },
           { label: "address", value: "raw" }, { label: "doc", value: "labels J1024" },
           { label: "raw", value: 'SIZE 100 mm,150 mm\\r\\nCLS\\r\\nTEXT 50,50,"3",0,1,1,"J1024"\\r\\nPRINT 1\\r\\n', wide: true }],
    make: ([connection, address, doc, raw]) =>
      [printRequest("tspl", { connection, address, doc, raw: base64(raw.replace(/\\r\\n/g, "\r\n")) })] },
  { group: "Print", name: "shellPrint", label: "Print pages",
    args: [{ label: "printer", value: "label" }, { label: "width mm", value: "100" }, { label: "height mm", value: "150" },
           { label: "dpi", value: "203" }, { label: "pages", value: "2" }, { label: "doc", value: "labels J1024" }],
    make: ([address, width, height, dpi, pages, doc]) => {
      const size = [Number(width), Number(height)], n = Number(pages);
      const png = [...Array(n).keys()].map(i => labelPage(size, Number(dpi), i + 1, n));
      return [printRequest("windows", { address, doc, dpi: Number(dpi), pages: n, page_size: size, pages_png: png })];
    } },
];

// ---- Print requests ------------------------------------------------------------------------------

// Base64 of a text's UTF-8 bytes.
function base64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

function printRequest(type, fields) {
  return Object.assign({ type, printer: `demo-${type}`, connection: "", address: "", dpi: 0, labels: 1, pages: 1,
                         doc: "", page_size: [0, 0], pdf: "", raw: "", pages_png: [] }, fields);
}

// A one-page PDF of 100 × 150 mm with the document name on it.
function labelPdf(doc) {
  const text = doc.replace(/[()\\]/g, "_").replace(/[^\x20-\x7e]/g, "?");
  const content = `BT /F1 18 Tf 24 380 Td (${text}) Tj ET 12 12 259 401 re S`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 283.46 425.2] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((o, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return pdf;
}

// One label page rendered at the printer's resolution, as Base64 PNG: a frame, bars and a caption.
function labelPage([width, height], dpi, page, pages) {
  const canvas = document.createElement("canvas");
  canvas.width = Math.round(width / 25.4 * dpi);
  canvas.height = Math.round(height / 25.4 * dpi);
  const g = canvas.getContext("2d");
  const mm = dpi / 25.4;
  g.fillStyle = "#fff";
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = "#000";
  g.lineWidth = mm;
  g.strokeRect(3 * mm, 3 * mm, canvas.width - 6 * mm, canvas.height - 6 * mm);
  for (let x = 8 * mm, i = 0; x < canvas.width - 10 * mm; i++) {
    const w = (1 + (i * 7 + page) % 3) * mm / 3;
    g.fillRect(x, 10 * mm, w, 25 * mm);
    x += w + (1 + (i * 5) % 2) * mm / 3;
  }
  g.font = `${Math.round(8 * mm)}px sans-serif`;
  g.fillText(`page ${page}/${pages}`, 8 * mm, 50 * mm);
  return canvas.toDataURL("image/png").split(",")[1];
}

// A line in words under the JSON of some results.
const summaries = {
  shellUploadFolders: list => list && list.map(u => u.error ? `${u.dir}: ${u.error}` :
    `${u.dir} → upload ${u.upload.upload} (${u.upload.files} files)`).join("\n"),
  shellOpenFiles: list => list && list.map(u => u.error ? `${u.path}: ${u.error}` :
    `${u.file} → upload ${u.upload.upload} (${u.upload.files} files)`).join("\n"),
  shellWriteExport: w => w && `wrote into ${w.dir}: ${(w.files || []).join(", ") || "nothing"}\n` +
    `stale: ${(w.stale || []).join(", ") || "none"}`,
  shellUpgrade: v => `started version ${v}`,
  shellImportQid: r => r && `${r.drawing}: ${(r.cabinets || []).length} cabinet(s)` +
    (r.tables ? `, local tables: ${r.tables.files} file(s) and ${r.tables.dumps} database(s) of ${r.tables.listed}` : ""),
  shellPrint: r => r && `printed for ${r.printer}: ${r.labels} label(s) on ${r.pages} page(s)` + (r.file ? `, saved as ${r.file}` : ""),
};

const accountCalls = new Set(["shellAccount", "shellSaveKey", "shellLogout"]);

// Tells the local cloud what happened in the page (tests read /dev/events), one report after the
// other so that they arrive in the order they happened.
let reported = Promise.resolve();
const seen = [];
function report(text) {
  seen.push(text);
  reported = reported.then(() => fetch("/dev/events", { method: "POST", body: text }).catch(() => {}));
  return reported;
}

// The drawing import's progress, as the shell reports it while shellImportQid runs.
function qidLine(text) {
  const li = document.createElement("li");
  li.textContent = text;
  document.getElementById("qid-progress").append(li);
}
window.qidPicked = function (name) {
  document.getElementById("qid-progress").replaceChildren();
  qidLine(`drawing ${name}`);
  report(`qidPicked ${JSON.stringify(name)}`);
};
window.qidLocal = function (r) {
  const more = r.stage === "mdb" ? ` ${r.file}` : r.stage === "pack" ? ` (${r.need} of ${r.files} files)` :
    r.stage === "check" ? ` (${r.files} files)` : "";
  qidLine(`local tables: ${r.stage}${more}`);
  report(`qidLocal ${JSON.stringify(r)}`);
};
window.qidProgress = function (job) {
  const p = job.progress ? ` ${job.progress.step}/${job.progress.of}` : "";
  qidLine(`job ${job.job}: ${job.state}${p}`);
  report(`qidProgress ${JSON.stringify(job)}`);
};

function show(entry) {
  window.results.push(entry);
  const li = document.createElement("li");
  li.className = entry.ok ? "ok" : "err";
  li.textContent = `${entry.name}(${entry.args.map(a => JSON.stringify(a)).join(", ")}) → ` +
    (entry.ok ? JSON.stringify(entry.value) : `rejected: ${entry.error}`);
  const summary = entry.ok && summaries[entry.name] && summaries[entry.name](entry.value);
  if (summary) {
    const more = document.createElement("div");
    more.className = "summary";
    more.textContent = summary;
    li.append(more);
  }
  document.getElementById("log").prepend(li);
}

async function invoke(name, args) {
  const fn = window[name];
  if (typeof fn !== "function") {
    show({ name, args, ok: false, error: "the shell does not offer this function" });
    return;
  }
  try {
    show({ name, args, ok: true, value: await fn(...args) });
  } catch (e) {
    show({ name, args, ok: false, error: String(e) });
  }
  if (accountCalls.has(name)) showAccount();
}
window.invoke = invoke;

// Who the computer is logged in as, in the header.
async function showAccount() {
  const line = document.getElementById("account");
  if (typeof window.shellAccount !== "function") {
    line.textContent = "";
    return;
  }
  try {
    const a = await window.shellAccount();
    line.textContent = a ? `logged in: ${a.name} (${a.level})` : "not logged in";
  } catch (e) {
    line.textContent = `account: ${e}`;
  }
}

// The box of a group of controls, made when its first control comes.
function group(list, name) {
  name = name || "Shell";
  let box = [...list.children].find(b => b.dataset.group === name);
  if (!box) {
    box = document.createElement("div");
    box.className = "group";
    box.dataset.group = name;
    const title = document.createElement("h3");
    title.textContent = name;
    box.append(title);
    list.append(box);
  }
  return box;
}

function control(call) {
  const box = document.createElement("div");
  box.className = "call";
  const inputs = call.args.map(a => {
    if (a.type === "select") {
      const select = document.createElement("select");
      select.title = a.label;
      for (const o of a.options) {
        const option = document.createElement("option");
        option.value = option.textContent = o;
        select.append(option);
      }
      select.value = a.value ?? "";
      box.append(select);
      return [a, select];
    }
    const input = document.createElement("input");
    input.placeholder = a.label;
    input.title = a.label;
    input.value = a.value ?? "";
    if (a.wide) input.className = "wide";
    if (a.type === "boolean") {
      input.type = "checkbox";
      const label = document.createElement("label");
      label.append(input, a.label);
      box.append(label);
    } else {
      box.append(input);
    }
    return [a, input];
  });
  const button = document.createElement("button");
  button.textContent = call.label || call.name;
  button.title = call.name;
  const values = () => inputs.map(([a, input]) =>
    a.type === "boolean" ? input.checked : a.type === "json" ? JSON.parse(input.value || "null") : input.value);
  // A call with `make` builds its arguments from the controls' values (the print panels).
  button.onclick = () => invoke(call.name, call.make ? call.make(values()) : values());
  box.prepend(button);
  return box;
}

// The shell calls this for a forwarded "new" command while the page is on /ui/ (a page without it
// is sent to /ui/?new=1 instead).
if (!window.devcloud || window.devcloud.openNew !== false) window.openNew = function () {
  document.getElementById("new-job").hidden = false;
  document.getElementById("new-how").textContent = "openNew()";
  window.results.push({ name: "openNew", ok: true });
  report("openNew");
};

// The calls the local cloud was told to make (tests): one after another, each result reported. A
// step with "background" is not waited for; a step {"wait": TEXT} waits until the page has reported
// something that starts with TEXT.
async function runScenario() {
  let steps = [];
  try {
    steps = await (await fetch("/dev/scenario")).json();
  } catch (e) {
    return;
  }
  if (!Array.isArray(steps) || steps.length === 0) return;
  const running = [];
  for (const step of steps) {
    if (step.wait) {
      while (!seen.some(t => t.startsWith(step.wait))) await new Promise(r => setTimeout(r, 20));
      continue;
    }
    const call = (async () => {
      try {
        const value = await window[step.name](...(step.args || []));
        await report(`result ${step.name} ${JSON.stringify(value === undefined ? null : value)}`);
      } catch (e) {
        await report(`error ${step.name} ${String(e)}`);
      }
    })();
    if (step.background) running.push(call);
    else await call;
  }
  await Promise.all(running);
  await report("scenario done");
}

window.addEventListener("DOMContentLoaded", async () => {
  report("load " + location.pathname + location.search);
  runScenario();
  const list = document.getElementById("calls");
  for (const call of calls) group(list, call.group).append(control(call));
  showAccount();
  if (new URLSearchParams(location.search).get("new") === "1") {
    document.getElementById("new-job").hidden = false;
    document.getElementById("new-how").textContent = "?new=1";
  }
  const shell = document.getElementById("shell");
  if (typeof window.shellInfo === "function") {
    const info = await window.shellInfo();
    shell.textContent = `shell ${info.version} on ${info.url}`;
  } else {
    shell.textContent = "no shell: open this page in the nesting app";
  }
});
