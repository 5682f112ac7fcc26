// Keyboard navigation: j/k move between hits (results) or marked words (document view),
// Enter opens the selected hit. Everything also works without this script.
(function () {
  const items = () => Array.from(document.querySelectorAll('ol.hits li.hit a.title, mark[id^="hit"]'));
  let at = -1;
  let seen = null;  // the address fromAddress last read
  // A hit reached through its address (#hitN, the arrows and "First hit") is where j and k go on
  // from.
  function fromAddress() {
    seen = location.hash;
    const list = items();
    const i = list.findIndex((el) => el.id !== '' && '#' + el.id === location.hash);
    if (i < 0) return;
    at = i;
    list.forEach((el, k) => el.classList.toggle('selected', k === at));
  }
  // A key pressed before this event came has read the address already (see keydown).
  window.addEventListener('hashchange', () => { if (location.hash !== seen) fromAddress(); });
  fromAddress();
  function select(i) {
    const list = items();
    if (list.length === 0) return;
    at = Math.max(0, Math.min(list.length - 1, i));
    list.forEach((el, k) => el.classList.toggle('selected', k === at));
    list[at].scrollIntoView({ block: 'center' });
    if (list[at].tagName === 'A') list[at].focus();
  }
  document.addEventListener('keydown', (e) => {
    if (e.target.closest('input, select, textarea') || e.ctrlKey || e.metaKey || e.altKey) return;
    // A key pressed right after an arrow can come before the hashchange event: the address
    // already tells.
    if (location.hash !== seen) fromAddress();
    if (e.key === 'j' || e.key === 'n') select(at + 1);
    else if (e.key === 'k' || e.key === 'p') select(at - 1);
    else if (e.key === '/') { e.preventDefault(); document.querySelector('input[name="query"]').focus(); }
  });
})();
