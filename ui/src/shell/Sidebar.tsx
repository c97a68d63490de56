import type { ReactNode } from 'react';
import { ChatIcon, GamepadIcon, PersonIcon, TagIcon } from '../components';
import { daysLeft, planLabel } from '../bridge/format';
import { useSession } from '../session/SessionProvider';
import { useNav, type ScreenId } from './NavProvider';
import { useActiveSession } from './slots';
import { navItems, shellTexts as t } from './texts';

const icons: Record<(typeof navItems)[number]['id'], ReactNode> = {
  home: <GamepadIcon size={19} />,
  plans: <TagIcon size={19} />,
  support: <ChatIcon size={19} />,
  account: <PersonIcon size={19} />,
};

export function Sidebar() {
  const { data } = useSession();
  const { screen, go } = useNav();
  const active = useActiveSession();
  const name = (typeof data?.user?.name === 'string' ? data.user.name : '').trim();
  const initial = name ? Array.from(name)[0] : '?';
  const sub = data?.sub;

  return (
    <aside className="sidebar">
      <div className="side-user">
        <div className="side-avatar">{initial}</div>
        <div className="side-user-text">
          <div className="side-name">{name}</div>
          {sub?.active === true ? (
            <div className="side-plan">
              {planLabel(sub.kind, sub.plan)} · {daysLeft(sub.endsAt)}
              {t.days}
            </div>
          ) : (
            <div className="side-plan is-warn">{t.noSub}</div>
          )}
        </div>
      </div>
      <nav className="side-nav" aria-label={t.navLabel}>
        {navItems.map((item) => (
          <button
            key={item.id}
            type="button"
            className={`side-item${screen === item.id ? ' is-current' : ''}`}
            aria-current={screen === item.id ? 'page' : undefined}
            onClick={() => go(item.id as ScreenId)}
          >
            {icons[item.id]}
            <span>{item.label}</span>
          </button>
        ))}
      </nav>
      <div className="side-foot">
        <span className={`side-dot${active ? ' is-on' : ''}`} />
        <div>
          <div className="side-foot-head">{active ? (active.mode === 'tunnel' ? t.tunnelOn : t.dnsOn) : t.nothingOn}</div>
          <div className={`side-foot-line${active ? ' ltr' : ''}`}>{active ? active.gameName : t.pickGame}</div>
        </div>
      </div>
    </aside>
  );
}
