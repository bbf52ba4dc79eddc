// A placeholder page: finds the launcher's bridge and shows the start-up check, enough to prove
// that the page, the bridge and the events all reach the launcher.

// The HTTP transport of the headless launcher: the token comes in the URL fragment, calls are
// POSTs, events arrive as Server-Sent Events.
function httpBridge(token) {
  return {
    async call(operation, argument) {
      const response = await fetch(`/bridge/call/${encodeURIComponent(operation)}`, {
        method: 'POST',
        headers: { 'X-Qor-Token': token },
        body: argument === undefined ? '' : JSON.stringify(argument),
      });
      if (!response.ok) throw new Error(`${operation}: HTTP ${response.status}`);
      const answer = await response.json();
      if (!answer.ok) throw answer.error;
      return answer.result;
    },
    on(event, handler) {
      this.events ??= new EventSource(`/bridge/events?token=${encodeURIComponent(token)}`);
      this.events.addEventListener(event, (message) => handler(JSON.parse(message.data)));
    },
  };
}

function findBridge() {
  const token = new URLSearchParams(location.hash.slice(1)).get('token');
  return token ? httpBridge(token) : null;
}

async function main() {
  const startup = document.getElementById('startup');
  const events = document.getElementById('events');
  const bridge = findBridge();
  if (!bridge) {
    startup.textContent = 'Launcher não encontrado.';
    return;
  }
  for (const name of ['patch:progress', 'game:state', 'shell:window']) {
    bridge.on(name, (payload) => {
      events.textContent += `${name} ${JSON.stringify(payload)}\n`;
    });
  }
  try {
    const result = await bridge.call('CheckStartup');
    startup.textContent = JSON.stringify(result, null, 2);
  } catch (error) {
    startup.textContent = String(error);
  }
}

main();
