import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { LauncherApp } from './LauncherApp';
import { drawScrollbarsInShell, installAmbientClock } from './bootstrap/ambientMotion';
import { installCardHighlight } from './bootstrap/cardHighlight';
import { installFirstFrameHeadStart } from './bootstrap/firstFrame';
import { applyPreferences, loadPreferences } from './state/preferences';
import './styles/app.css';

installCardHighlight();
installAmbientClock();
drawScrollbarsInShell();
// The stored theme, motion and season before the first render: the root's own effect runs
// only after a frame has been painted, and that frame would show the default dark theme.
applyPreferences(loadPreferences());

const root = document.getElementById('root');
installFirstFrameHeadStart(root);
if (root) {
  // Rendered here, not in a task of its own: the engine would paint an empty frame in between,
  // and the page would reach the screen one frame's paint later.
  const app = createRoot(root);
  flushSync(() =>
    app.render(
      <StrictMode>
        <LauncherApp />
      </StrictMode>,
    ),
  );
}
