import type { CSSProperties } from 'react';
import { Spinner } from '../components';
import type { LauncherGame } from './catalogue';
import { Cover } from './Cover';
import { badgeTexts, chipTexts } from './texts';

export type ChipTone = 'soon' | 'on' | 'run' | 'ready';

/** The state chip on a cover's corner, first match; none for a plain game. */
export function gameChip(game: LauncherGame, activeId: string | null | undefined): { text: string; tone: ChipTone } | null {
  if (!game.enabled) return { text: chipTexts.soon, tone: 'soon' };
  if (activeId != null && activeId === game.id) return { text: chipTexts.on, tone: 'on' };
  if (game.detect?.running === true) return { text: chipTexts.run, tone: 'run' };
  if (game.detect?.installed === true) return { text: chipTexts.ready, tone: 'ready' };
  return null;
}

export function GameGrid({
  games,
  activeId,
  pending,
  onOpen,
}: {
  games: LauncherGame[];
  activeId: string | null | undefined;
  pending: string | null;
  onOpen: (id: string) => void;
}) {
  return (
    <div className="game-grid">
      {games.map((game, i) => {
        const chip = gameChip(game, activeId);
        const classes = ['game-cell'];
        if (!game.enabled) classes.push('is-soon');
        if (activeId != null && activeId === game.id) classes.push('is-active');
        return (
          <button
            key={game.id}
            type="button"
            className={classes.join(' ')}
            style={{ '--i': i, animationDelay: `${60 + i * 22}ms` } as CSSProperties}
            data-game={game.id}
            onClick={() => onOpen(game.id)}
          >
            <span className="game-cover">
              <Cover game={game} size={400} width={200} />
              <span className={`game-badge is-${game.method}`}>{badgeTexts[game.method]}</span>
              {chip && <span className={`game-chip is-${chip.tone}`}>{chip.text}</span>}
              {pending === game.id && (
                <span className="game-pending">
                  <Spinner size={28} />
                </span>
              )}
            </span>
            <span className="game-name ltr">{game.name}</span>
          </button>
        );
      })}
    </div>
  );
}
