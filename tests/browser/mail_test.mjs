// SPDX-License-Identifier: GPL-3.0-or-later
// Mail in a real browser, the way a user meets it: the mail page lists the user's Maildir store
// and its folders, one click makes the store a collection that the server indexes on its own,
// a search finds messages by their body and shows sender and folder, a hit opens as a message,
// and mail that arrives, changes its flags or is deleted is seen without a click.
import fs from 'node:fs';
import path from 'node:path';
import {
  check, checkEqual, fail, launchBrowser, mailStore, run, screenshot, signIn, startServer,
} from './harness.mjs';

const WAIT_MS = 20000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(test, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    if (await test()) return Date.now();
    if (Date.now() > end) fail(`${what}: not seen in ${ms / 1000} s`);
    await sleep(200);
  }
}

function message({ from, subject, date, body, id }) {
  return `From: ${from}\nTo: you@example.org\nSubject: ${subject}\nDate: ${date}\n` +
    `Message-ID: <${id}@example.org>\nContent-Type: text/plain; charset=utf-8\n\n${body}\n`;
}

// A Maildir++ store: the inbox with three messages (one written in a legacy charset, one with a
// text attachment) and a folder Work with one.
function makeMaildir(root) {
  for (const folder of ['', '.Work']) {
    for (const sub of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(root, folder, sub), { recursive: true });
  }
  fs.writeFileSync(path.join(root, 'cur', '1001.host:2,S'), message({
    from: 'Alice Example <alice@example.org>', subject: 'Budget meeting',
    date: 'Mon, 7 Dec 2026 10:00:00 +0000', id: 'a1',
    body: 'Let us discuss the quarterly zebrafish budget.',
  }));
  fs.writeFileSync(path.join(root, 'cur', '1002.host:2,'), Buffer.concat([
    Buffer.from('From: =?iso-8859-1?q?J=FCrgen?= <j@example.org>\n' +
      'Subject: =?iso-8859-1?q?Gr=FC=DFe?=\nDate: Tue, 8 Dec 2026 09:00:00 +0000\n' +
      'Message-ID: <a2@example.org>\nContent-Type: text/plain; charset=iso-8859-1\n' +
      'Content-Transfer-Encoding: 8bit\n\n'),
    Buffer.from('Die Stra\xdfe nach M\xfcnchen ist gesperrt, sagt der axolotl.\n', 'latin1'),
  ]));
  fs.writeFileSync(path.join(root, 'cur', '1003.host:2,S'),
    'From: Erin <erin@example.org>\nTo: you@example.org\nSubject: Stock list\n' +
    'Date: Thu, 10 Dec 2026 12:00:00 +0000\nMessage-ID: <a3@example.org>\nMIME-Version: 1.0\n' +
    'Content-Type: multipart/mixed; boundary="b1"\n\n--b1\n' +
    'Content-Type: text/plain; charset=utf-8\n\nThe list is attached.\n--b1\n' +
    'Content-Type: text/plain; name="inventory.txt"\n' +
    'Content-Disposition: attachment; filename="inventory.txt"\n\nTwo quokka plush toys.\n--b1--\n');
  fs.writeFileSync(path.join(root, '.Work', 'cur', '2001.host:2,S'), message({
    from: 'Carol <carol@example.org>', subject: 'Project start',
    date: 'Wed, 9 Dec 2026 11:00:00 +0000', id: 'w1', body: 'The narwhal project starts on Monday.',
  }));
}

// The hits of a search as the user reads them.
async function hitsFor(page, server, words) {
  await page.goto(`${server.base}/ui/results.hts?query=${encodeURIComponent(words)}`);
  return page.$$eval('li.hit', (items) => items.map((li) => ({
    title: li.querySelector('a.title')?.textContent.trim(),
    from: li.querySelector('.from')?.textContent.trim(),
    folder: li.querySelector('.folder')?.textContent.trim(),
  })));
}

await run(
  async () => {
    const { maildir, modules, extraConfig } = mailStore(makeMaildir);
    const server = await startServer({ modules, extraConfig });
    const browser = await launchBrowser();
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await signIn(page, server);
    return { server, page, maildir, pageErrors };
  },
  {
    'the mail page lists the store and its folders': async ({ page }) => {
      await Promise.all([page.waitForNavigation(), page.click('nav a[href="/ui/mail.hts"]')]);
      checkEqual(await page.locator('nav a[aria-current="page"]').textContent(), 'Mail',
        'the current page in the navigation');
      const store = page.locator('table.mail tbody tr', { hasText: 'Personal' });
      checkEqual(await store.count(), 1, 'rows of the store Personal');
      checkEqual((await store.locator('td').nth(1).textContent()).trim(), 'not searchable yet',
        'the state of a store no collection holds');
      await screenshot(page, 'mail-stores');
      // On a phone the rows stack: the form to make a store searchable stays within the page.
      await page.setViewportSize({ width: 375, height: 800 });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      check(width <= 375, `the mail page is ${width} px wide in a window of 375`);
      await screenshot(page, 'mail-stores-narrow');
      await page.setViewportSize({ width: 1280, height: 800 });
      await Promise.all([page.waitForNavigation(), store.locator('a').first().click()]);
      const folders = await page.$$eval('table.mail tbody tr td:first-child',
        (tds) => tds.map((td) => td.textContent.trim()));
      checkEqual(JSON.stringify(folders.sort()), JSON.stringify(['Inbox', 'Work']),
        'the folders of the store');
      // A folder without subfolders is listed itself, with the form to make it searchable.
      const listing = page.url();
      await Promise.all([page.waitForNavigation(),
        page.locator('table.mail tbody tr td:first-child a', { hasText: 'Work' }).click()]);
      const leaf = page.locator('table.mail tbody tr');
      checkEqual(await leaf.count(), 1, 'rows of a folder without subfolders');
      checkEqual((await leaf.locator('td').first().textContent()).trim(), 'Work', 'the row');
      checkEqual(await leaf.locator('form.create-mail').count(), 1, 'forms to make it searchable');
      await page.goto(listing.replace(/\?.*/, ''));
    },

    'one click makes the store a collection that the server indexes': async ({ server, page, maildir }) => {
      const store = page.locator('table.mail tbody tr', { hasText: 'Personal' });
      await store.locator('input[name="name"]').fill('mymail');
      await Promise.all([page.waitForURL('**/ui/collections.hts**'),
        store.locator('button[type="submit"]').click()]);
      check((await page.locator('p.notice').textContent()).includes('mymail'),
        'the collections page does not confirm the new collection');
      await until(async () => {
        await page.goto(`${server.base}/ui/collections.hts`);
        const row = page.locator('table.collections tbody tr', { hasText: 'mymail' });
        return (await row.locator('td.count').textContent()).trim() === '5';
      }, 'five documents (four messages, one attachment) in the mail collection');
      const row = page.locator('table.collections tbody tr', { hasText: 'mymail' });
      checkEqual((await row.locator('td.area').textContent()).replace(/\s+/g, ' ').trim(),
        `Maildir ${maildir} and subfolders`, 'where the collection says its documents are');
      // Its own page says the same, and offers no folder walk to explain a missing file.
      await page.goto(`${server.base}/ui/collection.hts?name=mymail`);
      const facts = await page.$$eval('dl.facts dt', (dts) =>
        Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
      checkEqual(facts.Folder.replace(/\s+/g, ' ').trim(), `Maildir ${maildir} and its subfolders`,
        'the folder on the collection\'s page');
      checkEqual(await page.locator('a[href^="/ui/explain.hts"]').count(), 0,
        'links to explain a missing file of a mail collection');
      await page.goto(`${server.base}/ui/mail.hts`);
      const mailRow = page.locator('table.mail tbody tr', { hasText: 'Personal' });
      check((await mailRow.textContent()).includes('kept up to date as mail arrives'),
        `the mail page does not show the store as kept up to date: ${await mailRow.textContent()}`);
    },

    'a closed mail collection is offered back on the mail page': async ({ server, page }) => {
      await page.goto(`${server.base}/ui/collections.hts`);
      const row = page.locator('table.collections tbody tr', { hasText: 'mymail' });
      await Promise.all([page.waitForURL('**done=closed**'),
        row.locator('button[value="close"]').click()]);
      await page.goto(`${server.base}/ui/mail.hts`);
      const store = page.locator('table.mail tbody tr', { hasText: 'Personal' });
      check((await store.textContent()).includes('closed'), `the store's row: ${await store.textContent()}`);
      checkEqual(await store.locator('form.create-mail').count(), 0, 'forms to make it searchable anew');
      await Promise.all([page.waitForURL('**done=opened**'),
        store.locator('button:text-is("Open again")').click()]);
      await page.goto(`${server.base}/ui/mail.hts`);
      check((await store.textContent()).includes('kept up to date as mail arrives'),
        `the store's row after Open again: ${await store.textContent()}`);
    },

    'a search finds messages by their body, in any charset': async ({ server, page }) => {
      let hits = await hitsFor(page, server, 'zebrafish');
      checkEqual(JSON.stringify(hits), JSON.stringify([{
        title: 'Budget meeting', from: 'Alice Example', folder: 'Personal › Inbox',
      }]), 'the hit of a body word');
      hits = await hitsFor(page, server, 'München');
      checkEqual(hits.length, 1, 'hits of a word of a latin-1 body');
      checkEqual(hits[0].title, 'Grüße', 'the decoded subject');
      checkEqual(hits[0].from, 'Jürgen', 'the decoded sender');
      hits = await hitsFor(page, server, 'narwhal');
      checkEqual(hits[0]?.folder, 'Personal › Work', 'the folder of a message in Work');
      await screenshot(page, 'mail-results');
      await page.setViewportSize({ width: 375, height: 800 });
      await screenshot(page, 'mail-results-narrow');
      await page.setViewportSize({ width: 1280, height: 800 });
    },

    'a hit opens as a readable message': async ({ server, page }) => {
      await hitsFor(page, server, 'zebrafish');
      await Promise.all([page.waitForNavigation(), page.click('li.hit a.title')]);
      checkEqual(await page.locator('main.document h1').textContent(), 'Budget meeting',
        'the heading of the message');
      const facts = await page.$$eval('dl.facts dt', (dts) =>
        Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
      checkEqual(facts.From, 'Alice Example', 'the sender');
      checkEqual(facts.Folder, 'Personal › Inbox', 'the folder');
      check(!('File' in facts) && !('Size' in facts), `file facts on a message: ${Object.keys(facts)}`);
      checkEqual(await page.locator('form.actions').count(), 0,
        'forms to open an original file on a message');
      checkEqual(await page.locator('pre.text mark').first().textContent(), 'zebrafish',
        'the marked word in the message');
      await screenshot(page, 'mail-document');
      await page.setViewportSize({ width: 375, height: 800 });
      await screenshot(page, 'mail-document-narrow');
      await page.setViewportSize({ width: 1280, height: 800 });
    },

    'the hit of an attachment leads to its message': async ({ server, page }) => {
      const hits = await hitsFor(page, server, 'quokka');
      // A text attachment is found as itself and as a part of its message's text.
      checkEqual(JSON.stringify(hits.map((h) => h.title).sort()),
        JSON.stringify(['Stock list', 'inventory.txt']), 'the hits of a word of the attachment');
      checkEqual(await page.locator('li.hit p.attached').count(), 1, 'hits said to be attached');
      const link = page.locator('li.hit', { hasText: 'inventory.txt' }).locator('p.attached a');
      checkEqual(await link.count(), 1, 'links from the attachment to its message');
      await Promise.all([page.waitForNavigation(), link.click()]);
      checkEqual(await page.locator('main.document h1').textContent(), 'Stock list',
        'the heading of the message the link opens');
      await hitsFor(page, server, 'zebrafish');
      checkEqual(await page.locator('li.hit p.attached').count(), 0, 'a message said to be attached');
    },

    'new mail is found within seconds, without a click': async ({ server, page, maildir }) => {
      const delivered = Date.now();
      fs.writeFileSync(path.join(maildir, 'new', '3001.host'), message({
        from: 'Dave <dave@example.org>', subject: 'Fresh news', id: 'n1',
        date: 'Thu, 10 Dec 2026 08:00:00 +0000', body: 'The okapi has arrived.',
      }));
      const found = await until(async () => (await hitsFor(page, server, 'okapi')).length === 1,
        'the new message in a search', 10000);
      console.log(`new mail searchable after ${((found - delivered) / 1000).toFixed(1)} s`);
    },

    'a flag change keeps the message once; a deleted message leaves the index':
      async ({ server, page, maildir }) => {
        // The mail program reads the new message: it moves to cur/ with the seen flag.
        fs.renameSync(path.join(maildir, 'new', '3001.host'), path.join(maildir, 'cur', '3001.host:2,S'));
        fs.unlinkSync(path.join(maildir, '.Work', 'cur', '2001.host:2,S'));
        await until(async () => (await hitsFor(page, server, 'narwhal')).length === 0,
          'the deleted message gone from the results');
        await sleep(1500);
        checkEqual((await hitsFor(page, server, 'okapi')).length, 1,
          'hits of the message whose flags changed');
        await page.goto(`${server.base}/ui/collections.hts`);
        const row = page.locator('table.collections tbody tr', { hasText: 'mymail' });
        checkEqual((await row.locator('td.count').textContent()).trim(), '5',
          'documents after one new and one deleted message');
      },

    'no script errors': async ({ pageErrors }) => {
      check(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
    },
  },
);
