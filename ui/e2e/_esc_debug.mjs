import { chromium } from 'playwright-core';
import { installFakeBridge } from '/work/main/ui/e2e/fakeBridge.mjs';
import { servePage } from '/work/main/ui/e2e/server.mjs';
import { mkdtempSync } from 'node:fs';
const server = await servePage(new URL('file:///work/main/ui/dist/'));
for (let run = 0; run < 4; run++) {
const context = await chromium.launchPersistentContext(mkdtempSync('/tmp/esc-'), { executablePath: '/usr/bin/chromium', args: ['--headless','--no-sandbox','--disable-gpu'] });
const page = context.pages()[0];
await page.addInitScript(installFakeBridge, { replies: { native_status: { ok: { platform:'linux', configured:true, api:true, capabilities:[], launch:{state:'idle',completedBytes:0,totalBytes:0,message:''}, version:'0.1.1' } }, authenticate_project: { hold: true, ok: null } } });
await page.goto(server.origin + '/index.html');
await page.locator('.connection', { hasText: 'Подключено' }).waitFor().catch(()=>{});
await page.getByRole('button', { name: 'Войти в аккаунт' }).click();
await page.evaluate(() => { const d = document.querySelector('dialog.auth-dialog'); window.__log = []; for (const t of ['cancel','close']) d.addEventListener(t, (e) => window.__log.push(`${t}:${e.defaultPrevented}:${d.open}`)); });
await page.getByLabel('Имя игрока или email').fill('steve');
await page.getByLabel('Пароль').fill('secret');
await page.getByRole('button', { name: 'Войти', exact: true }).click();
await page.getByRole('button', { name: 'Подключаемся…' }).waitFor();
for (let i = 0; i < 3; i++) { await page.keyboard.press("Escape"); }
await page.waitForTimeout(200);
console.log("final", await page.evaluate(() => document.querySelector("dialog.auth-dialog").open));
await context.close();
}
await server.stop();
