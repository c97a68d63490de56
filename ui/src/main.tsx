import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@fontsource-variable/vazirmatn';
import './styles/index.css';
import { inHost } from './bridge/inHost';
import { installPageGuards } from './lib/guards';
import { SessionProvider } from './session/SessionProvider';
import { SessionStore } from './session/sessionStore';
import { NavProvider } from './shell/NavProvider';
import { AppShell } from './shell/AppShell';
import { DnsProvider } from './dns/DnsProvider';
import { PlayProvider } from './play/PlayProvider';

if (!inHost) document.documentElement.classList.add('browser');
installPageGuards(window);

// The first summary is asked for before React renders: the host's bridge
// chunk loads and the service answers while the first screen is built.
const session = new SessionStore();
session.start();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <SessionProvider store={session}>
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
