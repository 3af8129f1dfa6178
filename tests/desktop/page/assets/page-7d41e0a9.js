// The desktop suite's own page: records what the content security policy blocks and shows that
// its script ran; the suite drives it through window.__OMBRIX__.
window.__test = { violations: [] };
document.addEventListener('securitypolicyviolation', (event) => {
  window.__test.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
});
document.getElementById('state').textContent = 'Page d\u2019essai prête';
window.__test.loaded = true;
