// SPDX-License-Identifier: GPL-3.0-or-later
// While an update runs, the collections page shows its progress by loading itself again every
// few seconds (data-seconds of this script). It waits while the user fills in one of its forms,
// so that what was typed stays. Without scripts the page's <noscript> refresh does the same
// without waiting.
(function () {
  const seconds = Number(document.currentScript.dataset.seconds);
  if (!(seconds > 0)) return;
  const fields = () => Array.from(document.querySelectorAll('form input, form select, form textarea'));
  const edited = (el) => {
    if (el.type === 'checkbox' || el.type === 'radio') return el.checked !== el.defaultChecked;
    if (el.tagName === 'SELECT') return Array.from(el.options).some((o) => o.selected !== o.defaultSelected);
    return el.value !== el.defaultValue;
  };
  const filling = () => {
    const active = document.activeElement;
    if (active && active.closest('form') && active.matches('input:not([type="hidden"]), select, textarea')) return true;
    return fields().some(edited);
  };
  setInterval(() => { if (!filling()) location.reload(); }, seconds * 1000);
})();
