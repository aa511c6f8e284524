// Asks for two new windows: the host's handler builds the first and refuses the second.
const report = (name, value) => window.__BRIDGE__.invoke("report", { name, value });
(async () => {
  const audience = window.open("about:blank#audience", "_blank", "width=320,height=240");
  await report("audience", audience !== null);
  if (audience) {
    audience.document.title = "written by the opener";
  }
  const other = window.open("about:blank#other");
  await report("other", other !== null);
  await report("done", true);
})();
