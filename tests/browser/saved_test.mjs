// Saved searches in a real browser: a search saved as an agent from its results page, a new
// document that matches it arriving with the folder's next update, the agent's page marking it
// new and leading to its document view, and the agent deleted from the list. Every page's
// navigation leads to the saved searches.
import fs from 'node:fs';
import path from 'node:path';
import {
  check, checkEqual, fail, launchBrowser, run, signIn, startServer,
} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `probe` resolves to a true value, reloading nothing itself.
async function until(probe, what, ms = 30000) {
  for (let waited = 0; waited < ms; waited += 250) {
    if (await probe()) return;
    await sleep(250);
  }
  fail(`waited ${ms} ms for ${what}`);
}

// The collection's row says "open" with |documents| documents.
async function settled(page, server, name, documents) {
  await page.goto(`${server.base}/ui/collections.hts`);
  const row = page.locator('table.collections tbody tr', { hasText: name });
  if (await row.count() === 0) return false;
  const state = (await row.locator('td.state').textContent()).trim();
  const count = (await row.locator('td.count').textContent()).trim();
  return state === 'open' && count === String(documents);
}

await run(
  async () => {
    const server = await startServer({
      fulltext: 'Extensions=txt\n',
      extraConfig: '[Indexers]\nFS=fsindex.hts\n',
    });
    const folder = path.join(server.work, 'docs', 'birds');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'first.txt'), 'A heronquill waded in the reeds.\n');
    const browser = await launchBrowser();
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await signIn(page, server);
    await page.goto(`${server.base}/ui/collections.hts`);
    await page.fill('form.create input[name="name"]', 'birds');
    await page.fill('form.create input[name="area"]', folder);
    await page.setChecked('form.create input[name="monitoring"]', false);
    await Promise.all([page.waitForURL((url) => url.searchParams.has('done')),
      page.click('form.create button[type="submit"]')]);
    await until(() => settled(page, server, 'birds', 1), 'the first update');
    return { server, page, folder, pageErrors };
  },
  {
    'a search is saved as an agent from its results page': async ({ server, page }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await page.fill('form.search input[name="query"]', 'heronquill');
      await Promise.all([
        page.waitForNavigation(),
        page.press('form.search input[name="query"]', 'Enter'),
      ]);
      checkEqual(await page.locator('ol.hits li.hit').count(), 1, 'hits of the search');
      await page.fill('form.save input[name="savename"]', 'Herons & <friends>');
      await page.selectOption('form.save select[name="kind"]', 'agent');
      await Promise.all([page.waitForURL('**/ui/saved.hts?**'), page.click('form.save button')]);
      check(await page.isVisible('p.notice'), 'no notice that the agent was saved');
      const link = page.locator('table.agents a', { hasText: 'Herons & <friends>' });
      checkEqual(await link.count(), 1, 'agents listed under that name');
      checkEqual((await page.locator('table.agents td.count').first().textContent()).trim(), '0',
        'documents the new agent has');
    },

    'a new matching document shows on the agent page, marked new': async (context) => {
      const { server, page, folder } = context;
      fs.writeFileSync(path.join(folder, 'second.txt'), 'Another heronquill at dawn.\n');
      fs.writeFileSync(path.join(folder, 'other.txt'), 'A sparrow only.\n');
      await page.goto(`${server.base}/ui/collections.hts`);
      const row = page.locator('table.collections tbody tr', { hasText: 'birds' });
      // The answer moves on at once to the list with "done=" in its address.
      await Promise.all([page.waitForURL((url) => url.searchParams.has('done')),
        row.locator('button[value="update"]').click()]);
      await until(() => settled(page, server, 'birds', 3), 'the update with the new files');
      await until(async () => {
        await page.goto(`${server.base}/ui/saved.hts`);
        return (await page.locator('table.agents .new').count()) === 1;
      }, 'the agent to count its new document');
      checkEqual((await page.locator('table.agents .new').textContent()).trim(), '1 new',
        'the new count in the list');
      await Promise.all([page.waitForNavigation(),
        page.click('table.agents a:has-text("Herons")')]);
      checkEqual(await page.locator('li.hit.new').count(), 1, 'new documents on the agent page');
      const hit = page.locator('li.hit.new a.title');
      check((await hit.textContent()).endsWith('second.txt'), 'the new document is not listed');
      await Promise.all([page.waitForNavigation(), hit.click()]);
      checkEqual(await page.locator('main.document mark').first().textContent(), 'heronquill',
        'the marked word in the document view');
    },

    'every page leads to the saved searches by the same navigation': async ({ server, page }) => {
      const expected = ['Search', 'Collections', 'Mail', 'Saved searches'];
      for (const address of ['/ui/default.hts', '/ui/results.hts?query=heronquill',
        '/ui/collections.hts', '/ui/collection.hts?name=birds', '/ui/explain.hts?name=birds',
        '/ui/mail.hts', '/ui/saved.hts', '/ui/settings.hts']) {
        await page.goto(server.base + address);
        const links = await page.locator('nav:not(.pages) a').allTextContents();
        checkEqual(JSON.stringify(links.slice(0, 4)), JSON.stringify(expected),
          `the navigation of ${address}`);
      }
      await page.goto(`${server.base}/ui/default.hts`);
      await Promise.all([page.waitForURL('**/ui/saved.hts'),
        page.click('nav a:text-is("Saved searches")')]);
      checkEqual(await page.locator('nav a[aria-current="page"]').textContent(), 'Saved searches',
        'the current page in the navigation');
    },

    'a seen document is no longer new, and the agent can be deleted': async (context) => {
      const { server, page, pageErrors } = context;
      await sleep(1100);
      await page.goto(`${server.base}/ui/saved.hts`);
      checkEqual(await page.locator('table.agents .new').count(), 0, 'new marks after the visit');
      await Promise.all([page.waitForNavigation(), page.click('table.agents button.danger')]);
      checkEqual(await page.locator('table.agents').count(), 0, 'agents after the delete');
      check(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
    },
  },
);
