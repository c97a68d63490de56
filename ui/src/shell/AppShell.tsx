import { clear, StillLayers, type Rgba, type StillLayer } from '../lib/StillLayers';
import { AuthScreen } from '../session/AuthScreen';
import { Splash } from '../session/Splash';
import { useSession } from '../session/SessionProvider';
import { useNav } from './NavProvider';
import { screenViews, visibleScreen } from './screens';
import { Sidebar } from './Sidebar';
import { MiniView } from './slots';
import { TitleBar } from './TitleBar';
import { useMini } from './useMini';

const white = (alpha: number): Rgba => [255, 255, 255, alpha];
const glow = (c: Rgba, rx: number, ry: number, at: readonly [number, number]): StillLayer => ({
  kind: 'radial',
  rx: { share: rx },
  ry: { share: ry },
  at,
  stops: [
    [c, 0],
    [clear(c), 0.7],
  ],
});
const star = (x: number, y: number, r: number, alpha: number): StillLayer => ({
  kind: 'radial',
  rx: { px: r },
  ry: { px: r },
  at: [x, y],
  stops: [
    [white(alpha), 0],
    [clear(white(alpha)), 0.6],
  ],
});

/** The shell's backdrop over its dark base: a faint field of stars over two glows. */
export const shellLayers: readonly StillLayer[] = [
  star(0.12, 0.22, 1, 0.55),
  star(0.34, 0.78, 1, 0.4),
  star(0.58, 0.14, 1.5, 0.45),
  star(0.72, 0.62, 1, 0.35),
  star(0.86, 0.34, 1.5, 0.45),
  star(0.46, 0.46, 1, 0.3),
  glow([47, 123, 255, 0.2], 0.6, 0.55, [0.92, 0]),
  glow([76, 225, 255, 0.12], 0.5, 0.5, [0, 1]),
];
/** The compact view's: one glow from the top. */
export const miniShellLayers: readonly StillLayer[] = [glow([47, 123, 255, 0.22], 0.8, 0.6, [0.5, 0])];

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
      <StillLayers className="shell-backdrop" layers={mini ? miniShellLayers : shellLayers} />
      <TitleBar mini={mini} showStatus={!!data && !mini} onMini={set} />
      <div className="shell-content">{body}</div>
    </div>
  );
}
