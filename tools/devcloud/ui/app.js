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
  { group: "Export", name: "shellWriteExport", label: "Write export",
    args: [{ label: "download", value: "/v1/jobs/J1024/export/saw-1.zip", wide: true },
           { label: "machine", value: "saw-1" }, { label: "prefix", value: "J1024" }] },
  { group: "Update", name: "shellUpgrade", label: "Upgrade", args: [] },
];

// A line in words under the JSON of some results.
const summaries = {
  shellUploadFolders: list => list && list.map(u => u.error ? `${u.dir}: ${u.error}` :
    `${u.dir} → upload ${u.upload.upload} (${u.upload.files} files)`).join("\n"),
  shellOpenFiles: list => list && list.map(u => u.error ? `${u.path}: ${u.error}` :
    `${u.file} → upload ${u.upload.upload} (${u.upload.files} files)`).join("\n"),
  shellWriteExport: w => w && `wrote into ${w.dir}: ${(w.files || []).join(", ") || "nothing"}\n` +
    `stale: ${(w.stale || []).join(", ") || "none"}`,
  shellUpgrade: v => `started version ${v}`,
};

const accountCalls = new Set(["shellAccount", "shellSaveKey", "shellLogout"]);

// Tells the local cloud what happened in the page (tests read /dev/events).
function report(text) {
  return fetch("/dev/events", { method: "POST", body: text }).catch(() => {});
}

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
  button.onclick = () => invoke(call.name, inputs.map(([a, input]) =>
    a.type === "boolean" ? input.checked : a.type === "json" ? JSON.parse(input.value || "null") : input.value));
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

// The calls the local cloud was told to make (tests): one after another, each result reported.
async function runScenario() {
  let steps = [];
  try {
    steps = await (await fetch("/dev/scenario")).json();
  } catch (e) {
    return;
  }
  if (!Array.isArray(steps) || steps.length === 0) return;
  for (const step of steps) {
    try {
      const value = await window[step.name](...(step.args || []));
      await report(`result ${step.name} ${JSON.stringify(value === undefined ? null : value)}`);
    } catch (e) {
      await report(`error ${step.name} ${String(e)}`);
    }
  }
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
