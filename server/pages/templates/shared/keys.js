// SPDX-License-Identifier: GPL-3.0-or-later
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
  // A click on an in-page link to a hit (an arrow, "First hit") chooses it at once, also when the
  // address names it already (no hashchange then); the arrows before the first hit and after the
  // last lead past the hits, so that j, or k, goes on from there.
  document.addEventListener('click', (e) => {
    const link = e.target.closest('a[href^="#"]');
    if (!link) return;
    const list = items();
    const id = link.getAttribute('href').slice(1);
    if (id === '') return;
    let i = list.findIndex((el) => el.id === id);
    if (i < 0) {
      if (!link.classList.contains('hitnav') || list.length === 0) return;
      if (link.nextElementSibling === list[0]) i = -1;
      else if (link.previousElementSibling === list[list.length - 1]) i = list.length;
      else return;
    }
    at = i;
    seen = '#' + id;
    list.forEach((el, k) => el.classList.toggle('selected', k === at));
  });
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
