import { useEffect, useRef } from 'preact/hooks';
import { errorText } from '../foundation/errors';
import { t, useUiLanguage } from '../foundation/language';
import { isDesktopApp, isPhone } from '../foundation/runMode';
import {
  ENGLISH_LABELS,
  INTRO_STILL,
  INTRO_VIDEO,
  mountIntro,
  POLISH_LABELS,
  type IntroController,
} from './introController';

export interface StartupCardProps {
  ready: boolean;
  error: string;
  onDismiss: () => void;
  onRetry?: () => Promise<unknown>;
  preview: boolean;
}

/** The card of the start-up overlay that plays the intro animation. */
export function StartupCard({ ready, error, onDismiss, onRetry, preview }: StartupCardProps) {
  const container = useRef<HTMLDivElement>(null);
  const controller = useRef<IntroController | null>(null);
  const props = useRef({ onDismiss, onRetry, preview });
  props.current = { onDismiss, onRetry, preview };
  const language = useUiLanguage();

  useEffect(() => {
    if (isPhone || !container.current) return undefined;
    const labels = language.language === 'en' ? ENGLISH_LABELS : POLISH_LABELS;
    let readyTimer: ReturnType<typeof setTimeout> | null = null;
    const intro = mountIntro(container.current, {
      src: INTRO_VIDEO,
      poster: INTRO_STILL,
      autoPlay: false,
      labels,
      onDismiss: () => props.current.onDismiss(),
      onMotionComplete: () => {
        if (props.current.preview) readyTimer = setTimeout(() => void intro.setReady(), 1000);
      },
      ...(props.current.onRetry
        ? {
            onRetry: () => {
              props.current
                .onRetry?.()
                .catch((failure: unknown) =>
                  intro.setError(errorText(failure, t('Nie udało się ponowić uruchamiania.', 'Could not restart.'))),
                );
            },
          }
        : {}),
    });
    controller.current = intro;
    const onSkip = (): void => {
      if (props.current.preview) void intro.setReady();
    };
    const onKey = (event: KeyboardEvent): void => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      intro.skip();
      if (props.current.preview) void intro.setReady();
    };
    const element = container.current;
    element.addEventListener('velmora:skip', onSkip);
    window.addEventListener('keydown', onKey, true);
    intro.play();
    return () => {
      if (readyTimer !== null) clearTimeout(readyTimer);
      element.removeEventListener('velmora:skip', onSkip);
      window.removeEventListener('keydown', onKey, true);
      intro.destroy();
      controller.current = null;
    };
    // The controller lives as long as the card.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    controller.current?.setLabels(language.language === 'en' ? ENGLISH_LABELS : POLISH_LABELS);
  }, [language]);

  useEffect(() => {
    if (preview || !controller.current) return;
    if (ready) void controller.current.setReady();
    else if (error) controller.current.setError(error);
  }, [ready, error, preview]);

  if (isPhone) return <div class="startup-card is-static" />;
  return <div class="startup-card" ref={container} {...(isDesktopApp ? { 'data-drag-region': '' } : {})} />;
}
