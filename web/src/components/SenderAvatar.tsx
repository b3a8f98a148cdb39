import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { t } from '../foundation/language';
import { isDesktopApp } from '../foundation/runMode';
import { avatarStyle, isAvatarDataUrl, senderDomain, toneOf } from '../models/avatar-model';

const MAX_RUNNING = 2;
const cache = new Map<string, Promise<string | null>>();
const waiting: Array<() => void> = [];
let running = 0;

function runNext(): void {
  while (running < MAX_RUNNING && waiting.length > 0) {
    const start = waiting.shift() as () => void;
    running += 1;
    start();
  }
}

/**
 * The icon of a sender's domain, asked at most twice at a time (the rest wait
 * in order) and kept for the page's life; a failure is kept as none.
 */
export function domainAvatar(domain: string): Promise<string | null> {
  let answer = cache.get(domain);
  if (!answer) {
    answer = new Promise<string | null>((resolve) => {
      waiting.push(() => {
        invoke('get_sender_avatar', { domain })
          .then((value) => resolve(isAvatarDataUrl(value) ? value : null))
          .catch(() => resolve(null))
          .finally(() => {
            running -= 1;
            runNext();
          });
      });
      runNext();
    });
    cache.set(domain, answer);
  }
  return answer;
}

/** For tests: forget every cached answer. */
export function resetDomainAvatars(): void {
  cache.clear();
}

export interface SenderAvatarProps {
  name: string;
  email: string;
  /** The account id (or address) that picks the row's colour tone. */
  toneKey: string;
  /** Only synchronised messages inside the desktop application ask for a domain icon. */
  allowDomain: boolean;
  size?: number;
}

export function SenderAvatar({ name, email, toneKey, allowDomain, size = 36 }: SenderAvatarProps) {
  const style = avatarStyle(name, email);
  const domain = allowDomain && isDesktopApp ? senderDomain(email) : undefined;
  const [image, setImage] = useState<string | null>(null);

  useEffect(() => {
    setImage(null);
    if (!domain) return undefined;
    let live = true;
    void domainAvatar(domain).then((url) => {
      if (!live || !url) return;
      const probe = new Image();
      probe.src = url;
      const show = (): void => {
        if (live) setImage(url);
      };
      if (typeof probe.decode === 'function') probe.decode().then(show, () => undefined);
      else probe.onload = show;
    });
    return () => {
      live = false;
    };
  }, [domain]);

  const shown = image !== null && domain !== undefined;
  return (
    <span
      class={`sp-avatar tone-${toneOf(toneKey)}`}
      role="img"
      aria-label={t(`Awatar: ${name}`, `Avatar: ${name}`)}
      title={
        shown
          ? t(`Grafika domeny ${domain}`, `Image for domain ${domain}`)
          : t(`Kolorowy awatar: ${name}`, `Colour avatar: ${name}`)
      }
      data-avatar-source={shown ? 'domain' : 'generated'}
      style={{
        width: `${size}px`,
        height: `${size}px`,
        background: shown ? undefined : `linear-gradient(${style.angle + 135}deg, ${style.from}, ${style.to})`,
      }}
    >
      {shown ? <img src={image} alt="" width={size} height={size} /> : <span aria-hidden="true">{style.initials}</span>}
    </span>
  );
}
