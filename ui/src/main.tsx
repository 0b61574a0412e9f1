import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { LauncherApp } from './LauncherApp';
import { installCardHighlight } from './bootstrap/cardHighlight';
import './styles/app.css';

installCardHighlight();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <LauncherApp />
    </StrictMode>,
  );
}
