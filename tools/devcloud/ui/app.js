// Demo page of the local cloud: offers the shell's page functions with plain controls and shows
// what each call answers. Tests read window.results.
"use strict";

window.results = [];

// Page functions the shell offers, with the arguments the controls ask for.
const calls = [
  { name: "shellInfo", args: [] },
];

// Tells the local cloud what happened in the page (tests read /dev/events).
function report(text) {
  fetch("/dev/events", { method: "POST", body: text }).catch(() => {});
}

function show(entry) {
  window.results.push(entry);
  const li = document.createElement("li");
  li.className = entry.ok ? "ok" : "err";
  li.textContent = `${entry.name}(${entry.args.map(a => JSON.stringify(a)).join(", ")}) → ` +
    (entry.ok ? JSON.stringify(entry.value) : `rejected: ${entry.error}`);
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
}
window.invoke = invoke;

function control(call) {
  const box = document.createElement("div");
  box.className = "call";
  const inputs = call.args.map(a => {
    const input = document.createElement("input");
    input.placeholder = a.label;
    input.value = a.value ?? "";
    if (a.type === "boolean") input.type = "checkbox";
    box.append(input);
    return [a, input];
  });
  const button = document.createElement("button");
  button.textContent = call.name;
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

window.addEventListener("DOMContentLoaded", async () => {
  report("load " + location.pathname + location.search);
  const list = document.getElementById("calls");
  for (const call of calls) list.append(control(call));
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
