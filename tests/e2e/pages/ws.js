"use strict";
// What the test pages share: the query, posting the result back to the
// server the page came from, and one request to the service at a time.
const q = new URLSearchParams(location.search);

function post(result) {
  document.getElementById("out").textContent = JSON.stringify(result, null, 1);
  return fetch("/result", {method: "POST", body: JSON.stringify(result)});
}

// {ws} once open, or {closeCode} when the service refused the connection.
function connect(url) {
  return new Promise(resolve => {
    const ws = new WebSocket(url);
    ws.onopen = () => resolve({ws});
    ws.onclose = e => resolve({closeCode: e.code});
  });
}

function call(ws, request) {
  return new Promise((resolve, reject) => {
    ws.onmessage = e => resolve(e.data ? JSON.parse(e.data) : {});
    ws.onclose = e => reject(new Error("connection closed (" + e.code + ") during " + request.FunName));
    ws.send(JSON.stringify(request));
  });
}
