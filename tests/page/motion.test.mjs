// The page at rest: the banner's embers and the play button's sheen move for a while
// after the page loads and after each touch, then hold still; nothing moves and no status is
// polled while the window is hidden or minimised; and the look's states still render when they
// run.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  closePage,
  emit,
  eventually,
  openScripted,
  pageSuite,
  until,
} from './support.mjs';

const suite = pageSuite();

const MOTION_MS = 8000;
const CLOCK = '2025-06-05T12:00:00Z';
const EVERYTHING = ['ember-rise', 'sheen'];

// Time stands still unless the test moves it. An update that never ends keeps the play button
// busy, with its sheen.
async function withPage(body, answers = { StartUpdate: { hold: true } }) {
  const page = await openScripted(suite.browser, suite.server.origin, answers, { clock: CLOCK });
  try {
    await body(page);
  } finally {
    await closePage(page);
  }
}

// The names of the keyframe animations running now, each once, sorted. (Transitions end by
// themselves.)
function moving(page) {
  return page.evaluate(() => {
    const running = document.getAnimations().filter((a) => a instanceof CSSAnimation && a.playState === 'running');
    return [...new Set(running.map((a) => a.animationName))].sort();
  });
}

function setVisibility(page, state) {
  return page.evaluate((visibility) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => visibility === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

const loaded = (page) =>
  until(
    () => moving(page),
    (names) => names.includes('sheen') && !names.includes('spin'),
    'the page never came up busy with its news loaded',
  );

describe('motion at rest', () => {
  test('everything moves for a while after load, then holds still', async () => {
    await withPage(async (page) => {
      assert.deepEqual(await loaded(page), EVERYTHING);
      await page.clock.runFor(MOTION_MS - 100);
      assert.deepEqual(await moving(page), EVERYTHING, 'still moving before the while is over');
      await page.clock.runFor(100);
      await eventually(() => moving(page), [], 'nothing moves once the while is over');
    });
  });

  test('a touch brings the motion back; each later touch pushes the rest further', async () => {
    await withPage(async (page) => {
      await loaded(page);
      await page.clock.runFor(MOTION_MS);
      await eventually(() => moving(page), [], 'at rest before the touch');

      await page.mouse.move(300, 300);
      await eventually(() => moving(page), EVERYTHING, 'a pointer move wakes the page');
      await page.clock.runFor(MOTION_MS / 2);
      await page.keyboard.press('Shift');
      await page.clock.runFor(MOTION_MS - 100);
      assert.deepEqual(await moving(page), EVERYTHING, 'the key press restarted the while');
      await page.clock.runFor(100);
      await eventually(() => moving(page), [], 'at rest a while after the last touch');
    });
  });

  test('nothing moves while the window is hidden or minimised, even when touched', async () => {
    await withPage(async (page) => {
      await loaded(page);
      await setVisibility(page, 'hidden');
      await eventually(() => moving(page), [], 'hidden: nothing moves');
      await page.mouse.move(200, 200);
      await page.keyboard.press('Shift');
      assert.deepEqual(await moving(page), [], 'hidden: a touch moves nothing');

      await setVisibility(page, 'visible');
      await eventually(() => moving(page), EVERYTHING, 'shown again: the motion comes back');

      await emit(page, 'shell:window', { state: 'minimized' });
      await eventually(() => moving(page), [], 'minimised by the shell: nothing moves');
      await emit(page, 'shell:window', { state: 'normal' });
      await eventually(() => moving(page), EVERYTHING, 'restored by the shell: the motion comes back');
      await page.clock.runFor(MOTION_MS);
      await eventually(() => moving(page), [], 'and rests again after the while');
    });
  });

  test('a hidden window polls no status; shown again, it asks at once if a poll fell due', async () => {
    await withPage(async (page) => {
      await loaded(page);
      const polls = () => page.evaluate(() => window.__fake.count('GetStatus'));
      assert.equal(await polls(), 1);
      await setVisibility(page, 'hidden');
      await page.clock.runFor(90_000);
      assert.equal(await polls(), 1, 'hidden: no poll');
      await setVisibility(page, 'visible');
      await eventually(polls, 2, 'shown: one poll at once');
      await page.clock.runFor(30_000);
      assert.equal(await polls(), 3, 'then every 30 s again');
      await setVisibility(page, 'hidden');
      await setVisibility(page, 'visible');
      assert.equal(await polls(), 3, 'hidden and shown between polls: nothing extra');
    });
  });

  test('at rest the art keeps its place; a hover still plays the play button’s sheen', async () => {
    await withPage(async (page) => {
      await eventually(() => page.evaluate(() => document.getElementById('play-label').textContent), 'Jogar');
      await page.clock.runFor(MOTION_MS);
      await eventually(() => moving(page), [], 'at rest');
      const art = await page.evaluate(() => {
        const style = getComputedStyle(document.querySelector('.banner-art'));
        return { display: style.display, framed: style.transform !== 'none', moving: style.animationName };
      });
      assert.deepEqual(art, { display: 'block', framed: true, moving: 'none' }, 'the art stays shown, still');

      await page.hover('#btn-play');
      const names = await until(() => moving(page), (running) => running.includes('sheen'), 'no sheen on hover');
      assert.deepEqual(names, EVERYTHING);
    }, {});
  });
});
