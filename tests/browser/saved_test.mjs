// SPDX-License-Identifier: GPL-3.0-or-later
// Saved searches in a real browser: a search saved as an agent from its results page, a new
// document that matches it arriving with the folder's next update, the agent's page marking it
// new and leading to its document view and back, a save under a name already taken asking before
// it replaces anything, and the agent deleted from the list after a confirmation. Every page's navigation leads to the saved searches.
import fs from 'node:fs';
import path from 'node:path';
import {
  check, checkEqual, launchBrowser, run, screenshot, signIn, startServer, until,
} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
      checkEqual(await hit.textContent(), 'second.txt', 'the name the new document is listed by');
      checkEqual(await page.locator('li.hit.new .meta .path').textContent(),
        path.join(folder, 'second.txt'), 'the path under the document\'s name');
      checkEqual((await page.locator('main.agent p.count').textContent()).replace(/\s+/g, ' ').trim(),
        '1 new of 1 document', 'the count of the agent\'s documents');
      await screenshot(page, 'agent-page');
      await page.setViewportSize({ width: 375, height: 800 });
      await screenshot(page, 'agent-page-narrow');
      await page.setViewportSize({ width: 1280, height: 800 });
      const agentPage = page.url();
      await Promise.all([page.waitForNavigation(), hit.click()]);
      checkEqual(await page.locator('main.document mark').first().textContent(), 'heronquill',
        'the marked word in the document view');
      // The way back leads to the agent's page, not to a new search.
      const back = page.locator('main.document p.back a');
      checkEqual((await back.textContent()).replace(/\s+/g, ' ').trim(),
        '\u2190 Back to the agent Herons & <friends>', 'the way back from the document');
      await screenshot(page, 'agent-document');
      await Promise.all([page.waitForNavigation(), back.click()]);
      checkEqual(page.url(), agentPage, 'the page the way back leads to');
      checkEqual(await page.locator('main.agent h1 q').textContent(), 'Herons & <friends>',
        'the agent on the page the way back leads to');
    },

    'saving under a taken name asks first, and replaces only when told to': async (context) => {
      const { server, page } = context;
      // Saves the search for |words| as |kind| under the agent's name, from its results page;
      // |saved|: it is saved at once (the answer moves on to the list) instead of asking.
      const save = async (words, kind, saved = false) => {
        await page.goto(`${server.base}/ui/results.hts?words=${words}`);
        await page.fill('form.save input[name="savename"]', 'Herons & <friends>');
        await page.selectOption('form.save select[name="kind"]', kind);
        await Promise.all([saved ? page.waitForURL('**/ui/saved.hts?**') : page.waitForNavigation(),
          page.click('form.save button')]);
      };
      // The agent found a document: saving another search under its name asks, and Cancel goes
      // back to the results with the agent as it was.
      await save('sparrow', 'agent');
      checkEqual((await page.locator('section.confirm p').textContent()).trim(),
        'A saved agent named Herons & <friends> already exists. Replacing it starts it afresh: '
        + 'the list of the documents it found goes.', 'the question before a replace');
      await screenshot(page, 'saved-replace');
      await Promise.all([page.waitForNavigation(),
        page.click('section.confirm a:text-is("Cancel")')]);
      checkEqual(new URL(page.url()).searchParams.get('words'), 'sparrow',
        'the words of the results Cancel leads to');
      await page.goto(`${server.base}/ui/saved.hts`);
      checkEqual((await page.locator('table.agents td.count').first().textContent()).trim(), '1',
        'documents the agent has after Cancel');
      checkEqual((await page.locator('table.agents td .meta').textContent()).replace(/\s+/g, ' ')
        .trim(), 'Words: heronquill Collections: birds', 'what the agent searches for after Cancel');
      // A category of that name is new: saved at once. Saved again, it asks; Replace it replaces.
      await save('heronquill', 'category', true);
      check(await page.isVisible('p.notice'), 'no notice that the category was saved');
      await save('sparrow', 'category');
      checkEqual((await page.locator('section.confirm p').textContent()).trim(),
        'A saved category named Herons & <friends> already exists.', 'the question for a category');
      await Promise.all([page.waitForURL('**/ui/saved.hts?**'),
        page.click('section.confirm button:text-is("Replace it")')]);
      check(await page.isVisible('p.notice'), 'no notice that the category was replaced');
      checkEqual((await page.locator('table.categories td .meta').textContent())
        .replace(/\s+/g, ' ').trim(), 'Words: sparrow Collections: all',
      'what the replaced category searches for');
      checkEqual((await page.locator('table.agents td.count').first().textContent()).trim(), '1',
        'documents the agent has after the category was replaced');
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

    'a seen document is no longer new, and the agent is deleted once confirmed': async (context) => {
      const { server, page, pageErrors } = context;
      await sleep(1100);
      await page.goto(`${server.base}/ui/saved.hts`);
      checkEqual(await page.locator('table.agents .new').count(), 0, 'new marks after the visit');
      checkEqual((await page.locator('table.agents td .meta').textContent()).replace(/\s+/g, ' ').trim(),
        'Words: heronquill Collections: birds', 'what the agent searches for, under its name');
      await screenshot(page, 'saved-list');
      await page.setViewportSize({ width: 375, height: 800 });
      await screenshot(page, 'saved-list-narrow');
      await page.setViewportSize({ width: 1280, height: 800 });
      // Delete asks first; Cancel leads back with the agent kept.
      await Promise.all([page.waitForNavigation(), page.click('table.agents button.danger')]);
      checkEqual((await page.locator('section.confirm p').textContent()).trim(),
        'Delete the agent Herons & <friends>? The list of the documents it found goes with it.',
        'the question before the delete');
      await screenshot(page, 'saved-confirm');
      await page.setViewportSize({ width: 375, height: 800 });
      await screenshot(page, 'saved-confirm-narrow');
      await page.setViewportSize({ width: 1280, height: 800 });
      await Promise.all([page.waitForNavigation(), page.click('section.confirm a:text-is("Cancel")')]);
      checkEqual(await page.locator('table.agents a', { hasText: 'Herons' }).count(), 1,
        'agents after Cancel');
      await Promise.all([page.waitForNavigation(), page.click('table.agents button.danger')]);
      await Promise.all([page.waitForURL('**/ui/saved.hts?**'),
        page.click('section.confirm button.danger')]);
      checkEqual(await page.locator('table.agents').count(), 0, 'agents after the delete');
      check((await page.locator('p.notice').textContent()).includes('Herons & <friends>'),
        'no notice that the agent was deleted');
      check(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
    },
  },
);
