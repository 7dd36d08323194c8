// The demo's calls: the status service's ping and version routes of the server that serves this
// page, each shown in the log with its answer.
"use strict";

const api = "../api/v1/";

function log(line) {
  const entry = new Date().toISOString() + "  " + line + "\n";
  document.getElementById("log").textContent += entry;
}

async function call(route) {
  log("GET " + api + route);
  try {
    const answer = await fetch(api + route, { headers: { Accept: "application/json" } });
    const text = await answer.text();
    document.getElementById("response").textContent = answer.status + " " + answer.statusText + "\n" + text;
    log("  " + answer.status + " " + text.length + " bytes");
    if (!answer.ok) return null;
    return JSON.parse(text);
  } catch (error) {
    document.getElementById("response").textContent = String(error);
    log("  failed: " + error);
    return null;
  }
}

async function ping() {
  const reply = await call("ping");
  document.getElementById("alive").textContent = reply ? reply.message : "no answer";
}

async function version() {
  const reply = await call("version");
  document.getElementById("build").textContent = reply ? reply.version : "no answer";
}

document.getElementById("ping").addEventListener("click", ping);
document.getElementById("version").addEventListener("click", version);
ping().then(version);
