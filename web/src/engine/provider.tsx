import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import { t } from '../foundation/language';
import { MailEngineClient, type EngineState } from './client';

const EngineContext = createContext<MailEngineClient | null>(null);

/** Creates the window's engine client, starts it and ends it with the view tree. */
export function MailEngineProvider({ children, client }: { children: ComponentChildren; client?: MailEngineClient }) {
  const [engine] = useState(() => client ?? new MailEngineClient());
  useEffect(() => {
    engine.start();
    return () => engine.dispose();
  }, [engine]);
  return <EngineContext.Provider value={engine}>{children}</EngineContext.Provider>;
}

export function useMailEngine(): MailEngineClient {
  const engine = useContext(EngineContext);
  if (!engine) throw new Error(t('Brak silnika poczty', 'Mail engine unavailable'));
  return engine;
}

/** The engine's public state; the calling view re-renders on every change. */
export function useMailEngineState(): EngineState {
  const engine = useMailEngine();
  const [state, setState] = useState(engine.getState());
  useEffect(() => {
    setState(engine.getState());
    return engine.subscribe(setState);
  }, [engine]);
  return state;
}
