"use strict";
// Placeholder page: shows the bridge state the host reports, once at load and
// then 1250 ms after each answer.

function renderState(snapshot) {
  document.getElementById("bridge-state").textContent = snapshot.state;
  document.getElementById("bridge-error").textContent = snapshot.error === null ? "" : snapshot.error;
}

function renderOffline(error) {
  document.getElementById("bridge-state").textContent = "offline";
  document.getElementById("bridge-error").textContent = error.message;
}

function pollState() {
  const host = window.kestovaHost;
  if (!host) {
    renderOffline(new Error("The host is not reachable."));
    return;
  }
  host.invoke("bridge_state", {})
    .then(renderState, renderOffline)
    .finally(() => setTimeout(pollState, 1250));
}

document.addEventListener("DOMContentLoaded", pollState);
