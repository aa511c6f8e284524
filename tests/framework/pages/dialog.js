// Shows a message dialog and reports the button the host pressed.
const bridge = window.__BRIDGE__;
(async () => {
  const button = await bridge.invoke("plugin:dialog|message", {
    message: "Replace the file?",
    buttons: "yesNo",
    kind: "warning",
  });
  await bridge.invoke("report", { name: "button", value: button });
  await bridge.invoke("report", { name: "done", value: true });
})();
