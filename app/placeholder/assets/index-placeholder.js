// Stand-in page used while the real page build is absent: it installs the event entry point
// and tells the native side it is ready, so the whole bridge can be exercised.
const queue = [];
let scheduled = false;

function drain() {
  scheduled = false;
  const batch = queue.splice(0, queue.length);
  for (const [type, payload] of batch) {
    document.body.dataset.lastEvent = type;
    void payload;
  }
}

window.__qel = {
  dispatch(type, payload) {
    queue.push([type, payload]);
    if (!scheduled) {
      scheduled = true;
      setTimeout(drain, 0);
    }
  },
};

function sendCommand(command) {
  const a = document.createElement('a');
  a.href = 'qel://' + command;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

sendCommand('ready');
