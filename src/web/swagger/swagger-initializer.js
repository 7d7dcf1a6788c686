// Starts the documentation page on the document beside it. A file of its own,
// not an inline script: the page's policy runs scripts of this server only.
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout",
    oauth2RedirectUrl: new URL("oauth2-redirect.html", window.location.href).href,
  });
};
