import { useState, useSyncExternalStore } from 'react';
import { coverUrl, monogram, siteUrl, subscribeSiteUrl } from './catalogue';

export function useSiteUrl(): string {
  return useSyncExternalStore(subscribeSiteUrl, siteUrl);
}

/** A game's cover, or its letters on a dark tile when there is none or it failed to load. */
export function Cover({
  game,
  size = 400,
  width,
  className,
}: {
  game: { id: string; name: string; cover?: string };
  size?: 240 | 400;
  width: number;
  className?: string;
}) {
  const site = useSiteUrl();
  const [failed, setFailed] = useState(false);
  const url = coverUrl(game, size, site);
  const classes = `cover${className ? ' ' + className : ''}`;
  if (!url || failed) {
    return (
      <div className={`${classes} cover-tile`} aria-hidden="true">
        <span className="cover-letters ltr">{monogram(game.name)}</span>
      </div>
    );
  }
  return (
    <img
      className={classes}
      src={url}
      alt=""
      width={width}
      height={width * 1.5}
      loading="lazy"
      decoding="async"
      draggable={false}
      onError={() => setFailed(true)}
    />
  );
}
