// The stand-in web application: shows that the page and its scripts loaded.
(function () {
  var status = document.getElementById("status");
  if (status) {
    status.textContent = window.tarnwellBoot ? "Tarnwell is running." : "Tarnwell is running (boot script blocked).";
  }
})();
