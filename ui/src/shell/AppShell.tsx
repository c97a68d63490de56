import { AuthScreen } from '../session/AuthScreen';
import { Splash } from '../session/Splash';
import { useSession } from '../session/SessionProvider';
import { useNav } from './NavProvider';
import { screenViews, visibleScreen } from './screens';
import { Sidebar } from './Sidebar';
import { MiniView } from './slots';
import { TitleBar } from './TitleBar';
import { useMini } from './useMini';

export function ShellBody() {
  const { data } = useSession();
  const { screen } = useNav();
  const shown = visibleScreen(screen, data?.user?.role);
  const View = screenViews[shown];
  return (
    <div className="shell-body">
      <Sidebar />
      <main className={`main screen-${shown}`} data-screen={shown}>
        <div className="screen" key={shown}>
          <View />
        </div>
      </main>
    </div>
  );
}

export function AppShell() {
  const { data, offline, refresh } = useSession();
  const { mini, set } = useMini();
  let body;
  if (data === undefined) body = <Splash offline={offline} onRetry={() => void refresh()} />;
  else if (mini) body = <MiniView onExpand={() => set(false)} />;
  else if (data === null) body = <AuthScreen />;
  else body = <ShellBody />;
  return (
    <div className={`shell${mini ? ' is-mini' : ''}`}>
      <TitleBar mini={mini} showStatus={!!data && !mini} onMini={set} />
      <div className="shell-content">{body}</div>
    </div>
  );
}
