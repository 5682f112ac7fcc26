// SPDX-License-Identifier: GPL-3.0-or-later
// The user interface in a real browser: a one-time code sets the session cookie and leads to the
// start page, what the user types reaches the server as data and comes back as text, and a
// browser without the cookie gets no page.
import fs from 'node:fs';
import path from 'node:path';
import {
  check, checkEqual, launchBrowser, run, screenshot, signIn, startServer,
} from './harness.mjs';

// The test's own template: it shows the query as the server hands it to templates, HTML-escaped.
const ECHO = `<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Echo</title></head>
<body><p>Results for <b id="q">$query(%h)</b></p></body>
</html>
`;
const HOSTILE = '<script>x</script> $Version';
const address = (page, query) => `${page}?query=${encodeURIComponent(query)}`;

await run(
  async () => {
    const server = await startServer();
    const en = path.join(server.home, 'templates', 'en');
    fs.writeFileSync(path.join(en, 'echo.hts'), ECHO);
    // Until a real results page exists, the search form leads to the echo.
    const echoResults = !fs.existsSync(path.join(en, 'results.hts'));
    if (echoResults) fs.writeFileSync(path.join(en, 'results.hts'), ECHO);

    const browser = await launchBrowser();
    const context = await browser.newContext();
    const page = await context.newPage();
    const pageErrors = []; // a script from the query that ran would throw "x is not defined"
    page.on('pageerror', (error) => pageErrors.push(error.message));
    return { server, browser, context, page, pageErrors, echoResults };
  },
  {
    // The cases below use the cookie this one sets.
    'a one-time code opens the start page': async ({ server, context, page }) => {
      await signIn(page, server);
      await screenshot(page, 'start-page');
      const text = await page.textContent('body');
      check(text.includes('Version 2.00, build 320'), `no version line on the start page: ${text}`);
      check(!page.url().includes(server.token), `the token stays in the address: ${page.url()}`);
      checkEqual(await page.getAttribute('form', 'action'), '/ui/results.hts', 'the form target');
      check(await page.isVisible('form input[name="query"]'), 'the form has no visible query box');
      check(await page.isVisible('form button[type="submit"]'), 'the form has no search button');

      const cookie = (await context.cookies(server.base)).find((c) => c.name === 'zrsession');
      check(cookie, 'the session cookie was not set');
      check(!cookie.value.includes(server.token), 'the session cookie holds the token');
      check(cookie.httpOnly, 'the session cookie is readable by scripts');
      const scriptCookies = await page.evaluate(() => document.cookie);
      check(!scriptCookies.includes(server.token), `scripts see the token: ${scriptCookies}`);
    },

    'a query arrives as data and is shown as text': async ({ server, page, pageErrors }) => {
      await page.goto(server.base + address('/ui/echo.hts', HOSTILE));
      checkEqual(await page.textContent('#q'), HOSTILE, 'the query the user sees');
      checkEqual(await page.locator('script').count(), 0, 'script elements on the page');
      const text = await page.textContent('body');
      check(!text.includes('2.00'), `a server variable in the query was expanded: ${text}`);
      checkEqual(pageErrors.join('; '), '', 'errors of scripts on the page');

      // The start page puts the query back into its search box, inside an attribute.
      const breakout = '"><script>window.ran = 1</script><b x="';
      await page.goto(server.base + address('/ui/default.hts', breakout));
      checkEqual(await page.inputValue('input[name="query"]'), breakout, 'the search box');
      checkEqual(await page.evaluate(() => window.ran), undefined, 'window.ran, set by the query');
      checkEqual(await page.locator('script').count(), 0, 'script elements on the start page');
    },

    'the search form sends what was typed': async ({ server, page, pageErrors, echoResults }) => {
      await page.goto(`${server.base}/ui/default.hts`);
      await page.fill('input[name="query"]', HOSTILE);
      await Promise.all([
        page.waitForURL('**/ui/results.hts?**'),
        page.press('input[name="query"]', 'Enter'),
      ]);
      const sent = new URL(page.url()).searchParams.get('query');
      checkEqual(sent, HOSTILE, 'the query in the results address');
      if (echoResults) checkEqual(await page.textContent('#q'), HOSTILE, 'the query shown');
      checkEqual(pageErrors.join('; '), '', 'errors of scripts on the page');
    },

    'a missing page is not found, and every page has its icon': async ({ server, page }) => {
      for (const missing of ['/ui/nosuchpage.hts', '/ui/nosuchpage.hts?query=x',
        '/ui/?template=..%2Fzrsrv.cfg']) {
        const response = await page.goto(server.base + missing);
        checkEqual(response.status(), 404, `the answer to ${missing}`);
        checkEqual(await page.textContent('h1'), 'Page not found', `the page for ${missing}`);
        checkEqual(await page.getAttribute('a[href="/ui/default.hts"]', 'href'), '/ui/default.hts',
          `the way back from ${missing}`);
      }
      await screenshot(page, 'not-found');
      const start = await page.goto(`${server.base}/ui/default.hts`);
      checkEqual(start.status(), 200, 'the answer to the start page');
      const icon = await page.request.get(`${server.base}/favicon.ico`);
      checkEqual(icon.status(), 200, 'the answer to /favicon.ico');
      checkEqual(icon.headers()['content-type'], 'image/png', 'the type of the icon');
      const bytes = await icon.body();
      checkEqual(bytes.subarray(1, 4).toString('latin1'), 'PNG', 'the icon is no PNG image');
      check(bytes.equals(fs.readFileSync(path.join(server.home, 'zoranel.png'))),
        'the icon is not the product\'s');
    },

    'a browser without the cookie gets no page': async ({ server, browser }) => {
      const stranger = await browser.newPage();
      for (const target of ['/ui/default.hts', address('/ui/echo.hts', HOSTILE), '/']) {
        const response = await stranger.goto(server.base + target);
        checkEqual(response.status(), 401, `the answer to ${target} without the cookie`);
        const text = await stranger.textContent('body');
        check(!/Version 2\.00|Results for/.test(text), `${target} was served: ${text}`);
      }
      const wrongToken = server.token.slice(0, -1) + (server.token.endsWith('0') ? '1' : '0');
      const wrong = await stranger.goto(`${server.base}/?token=${wrongToken}`);
      checkEqual(wrong.status(), 403, 'the answer to a wrong token');
      checkEqual((await stranger.context().cookies()).length, 0, 'cookies set for a wrong token');
      checkEqual(new URL(stranger.url()).pathname, '/', 'where a wrong token leads');
      await stranger.context().close();
    },

    // Last: it renews the token that the cases above use.
    'renewing the token ends the other sessions and keeps this one': async (
      { server, browser, page },
    ) => {
      const other = await browser.newPage();
      await signIn(other, server);
      await page.goto(`${server.base}/ui/settings.hts`);
      await page.click('form.newtoken button');
      await page.waitForURL('**/ui/settings.hts?renewed=1');
      const done = await page.textContent('p.done');
      check(done && done.includes('A new access token is in use'), `no confirmation: ${done}`);
      const token = fs.readFileSync(path.join(server.config, 'Kelmar', 'ZRServer.token'), 'utf8');
      check(token.trim() !== server.token, 'the token file holds the old token');
      const again = await page.goto(`${server.base}/ui/default.hts`);
      checkEqual(again.status(), 200, 'the renewing browser after the renewal');
      const ended = await other.goto(`${server.base}/ui/default.hts`);
      checkEqual(ended.status(), 403, 'another browser after the renewal');
      await other.context().close();
    },
  },
);
