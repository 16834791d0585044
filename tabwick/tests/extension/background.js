// The browser side of tabwick's end-to-end test: it connects to the native host, answers every
// tool request with a tool response and a notification, reports all it sees to the test's HTTP
// server, and takes commands from that server.
importScripts("config.js");  // written by the test: REPORT_URL and HOST_NAME

let sequence = 0;

function report(event) {
  event.seq = sequence++;
  return fetch(REPORT_URL + "report", {method: "POST", body: JSON.stringify(event)}).catch(() => {});
}

const port = chrome.runtime.connectNative(HOST_NAME);

port.onMessage.addListener((message) => {
  report({event: "message", message});
  if (message.type === "tool_request") {
    port.postMessage({type: "tool_response", request_method: message.method, echo: message.params});
    port.postMessage({type: "notification", note: "answered " + message.method});
  }
});

port.onDisconnect.addListener(() => {
  const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
  report({event: "disconnected", error});
});

port.postMessage({type: "ping"});
port.postMessage({type: "get_status"});
report({event: "started"});

async function poll() {
  for (;;) {
    try {
      const command = await (await fetch(REPORT_URL + "command")).json();
      if (command.action === "disconnect") {
        port.disconnect();
        report({event: "disconnected_by_extension"});
        return;
      }
      if (command.action === "send") port.postMessage(command.message);
    } catch (e) {
      // The test server may be busy or gone; try again.
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

poll();
