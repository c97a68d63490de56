import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@fontsource-variable/vazirmatn';
import './styles/index.css';
import { inHost } from './bridge/inHost';
import { installPageGuards } from './lib/guards';
import { SessionProvider } from './session/SessionProvider';
import { NavProvider } from './shell/NavProvider';
import { AppShell } from './shell/AppShell';
import { DnsProvider } from './dns/DnsProvider';
import { PlayProvider } from './play/PlayProvider';

if (!inHost) document.documentElement.classList.add('browser');
installPageGuards(window);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <SessionProvider>
      <NavProvider>
        <DnsProvider>
          <PlayProvider>
            <AppShell />
          </PlayProvider>
        </DnsProvider>
      </NavProvider>
    </SessionProvider>
  </StrictMode>,
);
