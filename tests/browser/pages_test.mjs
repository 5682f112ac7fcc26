// SPDX-License-Identifier: GPL-3.0-or-later
// Every page of the user interface, in each of its languages, at a desktop and at a phone's width:
// axe-core finds no accessibility fault on it, and at the phone's width nothing sticks out
// sideways. The pages are filled the way a user fills them (a folder collection with a long
// unbroken word in a file name and its text, a mail collection, a saved query and an agent), so
// that the lists, tables and hits the checks look at are there. With ZR_SCREENSHOTS set, every
// page is saved as a picture at both widths, to look at.
import fs from 'node:fs';
import path from 'node:path';
import {
  check, checkEqual, launchBrowser, mailStore, run, screenshot, signIn, startServer, until,
} from './harness.mjs';

const axeSource = fs.readFileSync(
  path.join(process.env.ZR_BROWSER_DEPS, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const WIDTHS = [{ width: 1280, height: 900 }, { width: 390, height: 844 }];
const LANGUAGES = ['en', 'cs'];
// A run of letters without a space, as spam and generated names have: it must wrap, not widen.
const LONG = 'unbrokenrunofletterswithoutanyspacethatnophonecanshowononeline';
function writeFiles(root, files) {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
}

function makeMaildir(root) {
  for (const sub of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(root, sub), { recursive: true });
  fs.writeFileSync(path.join(root, 'cur', '1001.host:2,S'),
    `From: Someone With A Long Name <${LONG}@example.org>\nTo: you@example.org\n` +
    `Subject: ${LONG} ${LONG}\nDate: Mon, 7 Dec 2026 10:00:00 +0000\n` +
    'Message-ID: <a1@example.org>\nContent-Type: text/plain; charset=utf-8\n\n' +
    `The kestrelwing offer: ${LONG}${LONG}\n`);
}

// The number of documents the collections page shows for the collection |name|.
async function documents(page, server, name) {
  await page.goto(`${server.base}/ui/collections.hts`);
  const row = page.locator('table.collections tbody tr', { hasText: name });
  if (await row.count() === 0) return -1;
  const state = (await row.locator('td.state').textContent()).trim();
  return state === 'open' ? Number((await row.locator('td.count').textContent()).trim()) : -1;
}

// The pages a user meets, as functions that open one and resolve to its name. Some are reached
// by a click or a form, as the user reaches them.
function pages(server) {
  const go = (address) => async (page) => {
    const response = await page.goto(server.base + address);
    return response.status();
  };
  return {
    start: go('/ui/default.hts'),
    'start-language': go('/ui/default.hts?chooselanguage=1'),
    results: go('/ui/results.hts?query=kestrelwing'),
    'results-none': go('/ui/results.hts?query=nosuchwordanywhere'),
    document: async (page) => {
      await page.goto(`${server.base}/ui/results.hts?query=kestrelwing+notes`);
      const href = await page.locator('ol.hits a.title').first().getAttribute('href');
      return (await page.goto(server.base + href)).status();
    },
    collections: go('/ui/collections.hts'),
    collection: go('/ui/collection.hts?name=notes'),
    explain: go(`/ui/explain.hts?name=notes&path=${encodeURIComponent(
      path.join(server.work, 'docs', LONG, 'missing.bin'))}`),
    mail: go('/ui/mail.hts'),
    saved: go('/ui/saved.hts'),
    agent: go('/ui/agent.hts?name=Kestrels'),
    settings: go('/ui/settings.hts'),
    // A save under a name already taken asks first.
    'save-search': async (page) => {
      await page.goto(`${server.base}/ui/results.hts?query=kestrelwing`);
      await page.fill('form.save input[name="savename"]', 'Kestrels');
      await page.selectOption('form.save select[name="kind"]', 'agent');
      const [response] = await Promise.all([page.waitForNavigation(),
        page.click('form.save button')]);
      checkEqual(await page.locator('section.confirm').count(), 1, 'the question before a replace');
      return response.status();
    },
    'delete-question': go('/ui/saved.hts?confirm=delete&kind=agent&savename=Kestrels'),
    'not-found': go('/ui/nosuchpage.hts'),
    syntax: go('/ui/syntax.hts'),
  };
}

// The violations axe-core finds on the page, one line each with the elements it names.
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, {
    rules: { 'target-size': { enabled: true } },
  }));
  return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help}: ` +
    v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(' | '));
}

async function setLanguage(page, server, code) {
  await page.goto(`${server.base}/ui/settings.hts`);
  await Promise.all([page.waitForNavigation(),
    page.click(`form.language button[value="${code}"]`)]);
  // The answer leads back to the settings page through a refresh of its own: wait for that page,
  // so that the refresh does not cut off the next page opened.
  await page.waitForSelector('form.language');
  await page.goto(`${server.base}/ui/default.hts`);
  checkEqual(await page.getAttribute('html', 'lang'), code, 'the language of the start page');
}

await run(
  async () => {
    const { modules, extraConfig } = mailStore(makeMaildir);
    const server = await startServer({
      fulltext: 'Extensions=txt pdf\n', serverKeys: 'LanguageList=en cs\n', modules, extraConfig,
    });
    // The folder's long name must wrap on the collection's pages; a file that says it is a PDF
    // but is none gives the collections page its messages.
    const folder = path.join(server.work, 'docs', LONG);
    writeFiles(folder, {
      'first.txt': 'A kestrelwing over the notes field.\n',
      [`${LONG}.txt`]: `Another kestrelwing: ${LONG}${LONG}\n`,
      // Its hit is far down, so that the page scrolls to it.
      'long.txt': `${'A line before the hit.\n'.repeat(150)}The plovertail is here.\n` +
        'A line after the hit.\n'.repeat(150),
      // Sizes in bytes, kilobytes with a decimal and without, and megabytes.
      'sizes/tiny.txt': 'quillsize\n',
      'sizes/small.txt': `quillsize ${'x'.repeat(6789 - 11)}\n`,
      'sizes/medium.txt': `quillsize ${'word '.repeat(11064)}\n`,
      'sizes/large.txt': `quillsize ${'word '.repeat(246911)}\n`,
      'damaged.pdf': '%PDF-1.4\n1 0 obj << /Type /Catalog garbage\n',
    });
    const browser = await launchBrowser();
    const page = await browser.newPage();
    await signIn(page, server);
    await page.goto(`${server.base}/ui/collections.hts`);
    await page.fill('form.create input[name="name"]', 'notes');
    await page.fill('form.create input[name="area"]', folder);
    await Promise.all([page.waitForURL((url) => url.searchParams.has('done')),
      page.click('form.create button[type="submit"]')]);
    await page.goto(`${server.base}/ui/mail.hts`);
    const store = page.locator('table.mail tbody tr', { hasText: 'Personal' });
    await store.locator('input[name="name"]').fill('mymail');
    await Promise.all([page.waitForURL('**/ui/collections.hts**'),
      store.locator('button[type="submit"]').click()]);
    await until(async () => await documents(page, server, 'notes') >= 7 &&
      await documents(page, server, 'mymail') === 1, 'the first updates');
    // A saved query and an agent, as the results page saves them.
    for (const [name, kind] of [['Kestrel query', 'query'], ['Kestrels', 'agent']]) {
      await page.goto(`${server.base}/ui/results.hts?query=kestrelwing`);
      await page.fill('form.save input[name="savename"]', name);
      await page.selectOption('form.save select[name="kind"]', kind);
      await Promise.all([page.waitForURL('**/ui/saved.hts?**'), page.click('form.save button')]);
    }
    await page.goto(`${server.base}/ui/collections.hts`);
    checkEqual(await page.locator('pre.messages').count(), 1, 'the messages of the updates');
    return { server, page };
  },
  {
    // axe-core passes small targets inside a line of text; the arrows beside every hit are
    // pressed one after the other, so they are full targets all the same.
    'the hit arrows are large targets, and a chosen hit keeps lines above it': async ({ server, page }) => {
      await page.setViewportSize(WIDTHS[1]);
      await page.goto(`${server.base}/ui/results.hts?query=plovertail`);
      const href = await page.locator('ol.hits a.title').first().getAttribute('href');
      await page.goto(server.base + href);
      const boxes = await page.$$eval('a.hitnav', (as) => as.map((a) => a.getBoundingClientRect())
        .map((r) => [Math.round(r.width), Math.round(r.height)]));
      check(boxes.length >= 2, `arrows beside the hit: ${JSON.stringify(boxes)}`);
      for (const [width, height] of boxes) {
        check(width >= 24 && height >= 24, `a hit arrow is ${width}x${height} px`);
      }
      await page.click('p.hits a[href="#hit1"]');
      const { top, scrolled } = await page.$eval('mark#hit1', (m) => ({
        top: m.getBoundingClientRect().top, scrolled: window.scrollY,
      }));
      check(scrolled > 0, 'the page did not scroll to the hit');
      check(top >= 100, `the chosen hit is ${Math.round(top)} px from the top of the window`);
    },
    // A search of collections that are not there finds nothing because nothing was searched.
    'a search of a collection that does not exist says so': async ({ server, page }) => {
      const said = async (query) => {
        await page.goto(`${server.base}/ui/results.hts?query=kestrelwing&${query}`);
        return (await page.locator('main p.empty').innerText()).replace(/\s+/g, ' ');
      };
      const cases = [
        ['DeliverTo=nosuch', 'The collection nosuch does not exist or is closed, so nothing was searched.'],
        ['DeliverTo=nosuch&DeliverTo=gone', 'None of the collections nosuch'],
      ];
      for (const [query, expected] of cases) {
        const text = await said(query);
        check(text.startsWith(expected), `the results for ${query} say: ${text}`);
        checkEqual(await page.locator('main p.empty a', { hasText: 'Search all collections' }).count(),
          1, `the way to search all collections from ${query}`);
      }
      // One collection there and one not: the search ran, and found nothing in the one there.
      await page.goto(`${server.base}/ui/results.hts?query=nosuchwordanywhere&DeliverTo=notes&DeliverTo=nosuch`);
      const text = (await page.locator('main p.empty').innerText()).replace(/\s+/g, ' ');
      check(text.startsWith('No documents match nosuchwordanywhere in the chosen collections'),
        `the results of a search in notes and nosuch say: ${text}`);
    },

    // The folders of a collection kept up to date are watched from the end of its first update.
    'a collection kept up to date is not "on schedule" during its first update': async ({ server, page }) => {
      const folder = path.join(server.work, 'docs', 'many');
      const files = {};
      for (let i = 0; i < 1500; i++) files[`f${i}.txt`] = `File number ${i}.\n`;
      writeFiles(folder, files);
      await page.setViewportSize(WIDTHS[0]);
      await page.goto(`${server.base}/ui/collections.hts`);
      await page.fill('form.create input[name="name"]', 'many');
      await page.fill('form.create input[name="area"]', folder);
      await page.setChecked('form.create input[name="monitoring"]', true);
      await Promise.all([page.waitForURL((url) => url.searchParams.has('done')),
        page.click('form.create button[type="submit"]')]);
      const row = page.locator('table.collections tbody tr', { hasText: 'many' });
      const cell = async (label) => (await row.locator(`td[data-label="${label}"]`).innerText()).trim();
      checkEqual(await cell('Last update'), '', 'the last update of a collection just made');
      checkEqual(await cell('Updates'), 'on every change, once its first update is done',
        'how a watched collection is updated during its first update');
      await until(async () => await documents(page, server, 'many') === 1500, 'the first update of many');
      checkEqual(await cell('Updates'), 'on every change', 'how it is updated afterwards');
    },

    'sizes read as people read them, in each language': async ({ server, page }) => {
      const expected = {
        en: { 'tiny.txt': '10 bytes', 'small.txt': '6.7 KB', 'medium.txt': '55 KB', 'large.txt': '1.2 MB' },
        cs: { 'tiny.txt': '10 B', 'small.txt': '6,7 kB', 'medium.txt': '55 kB', 'large.txt': '1,2 MB' },
      };
      const words = (text) => text.replace(/\s+/g, ' ').trim();
      for (const lang of LANGUAGES) {
        await setLanguage(page, server, lang);
        await page.goto(`${server.base}/ui/results.hts?query=quillsize&sort=title`);
        const hits = await page.$$eval('ol.hits li.hit', (items) => items.map((li) => [
          li.querySelector('a.title').textContent.trim(), li.querySelector('.size').textContent]));
        const shown = Object.fromEntries(hits.map(([title, size]) => [title, words(size)]));
        for (const [file, size] of Object.entries(expected[lang])) {
          checkEqual(shown[file], size, `the size of ${file} in the results in ${lang}`);
        }
        // The document view says the same.
        const large = page.locator('ol.hits a.title', { hasText: 'large.txt' });
        await page.goto(server.base + await large.getAttribute('href'));
        const facts = await page.$$eval('dl.facts dt', (dts) => dts.map((dt) =>
          [dt.textContent, dt.nextElementSibling.textContent]));
        const size = facts.find(([name]) => name === (lang === 'en' ? 'Size' : 'Velikost'));
        checkEqual(size && words(size[1]), expected[lang]['large.txt'],
          `the size on the document view in ${lang}`);
      }
    },

    // The box on the start and results pages, and a search that found nothing, lead to the page
    // on how to write a search, in the language of the pages.
    'the search box and a search without hits lead to how to write a search': async ({ server, page }) => {
      const heading = { en: 'How to write a search', cs: 'Jak psát hledání' };
      const places = [
        ['the start page', '/ui/default.hts', 'main form.search p.syntaxhelp a'],
        ['the box of the results', '/ui/results.hts?query=kestrelwing', 'form.search p.syntaxhelp a'],
        ['a search without hits', '/ui/results.hts?query=nosuchwordanywhere', 'main p.hint a'],
      ];
      for (const lang of LANGUAGES) {
        await setLanguage(page, server, lang);
        for (const [where, address, link] of places) {
          await page.goto(server.base + address);
          const found = page.locator(link, { hasText: heading[lang] });
          checkEqual(await found.count(), 1, `the link on ${where} in ${lang}`);
          const [response] = await Promise.all([page.waitForNavigation(), found.click()]);
          checkEqual(response.status(), 200, `the page from ${where} in ${lang}`);
          checkEqual(new URL(page.url()).pathname, '/ui/syntax.hts', `the address from ${where}`);
          checkEqual(await page.getAttribute('html', 'lang'), lang, `its language from ${where}`);
          checkEqual((await page.locator('main h1').textContent()).trim(), heading[lang],
            `its heading from ${where} in ${lang}`);
        }
      }
    },

    ...Object.fromEntries(LANGUAGES.map((lang) => [
    `every page in ${lang} passes axe-core and fits a phone`, async ({ server, page }) => {
      await setLanguage(page, server, lang);
      const faults = [];
      for (const size of WIDTHS) {
        await page.setViewportSize(size);
        for (const [name, open] of Object.entries(pages(server))) {
          const where = `${name} (${lang}, ${size.width} px)`;
          const status = await open(page);
          check(status === 200 || (name === 'not-found' && status === 404),
            `${where} answered ${status}`);
          checkEqual(await page.getAttribute('html', 'lang'), lang, `the language of ${where}`);
          for (const line of await violations(page)) faults.push(`${where}: ${line}`);
          if (size.width < 640) {
            const wide = await page.evaluate(() => document.documentElement.scrollWidth);
            if (wide > size.width) faults.push(`${where}: the page is ${wide} px wide`);
          }
          if (process.env.ZR_SCREENSHOTS) await screenshot(page, `${name}-${lang}-${size.width}`);
        }
      }
      check(faults.length === 0, `${faults.length} faults:\n${faults.join('\n')}`);
    },
  ])),
  },
);
