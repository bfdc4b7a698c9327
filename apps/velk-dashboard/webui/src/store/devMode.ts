// The page-wide developer mode switch, kept under "velk.devMode".
import { useSyncExternalStore } from 'react';

const KEY = 'velk.devMode';

function readStored(): boolean {
  try {
    return localStorage.getItem(KEY) === '1';
  } catch {
    return false;
  }
}

let devMode = readStored();
const subscribers = new Set<() => void>();

export function getDevMode(): boolean {
  return devMode;
}

export function setDevMode(on: boolean): void {
  devMode = on;
  try {
    localStorage.setItem(KEY, on ? '1' : '0');
  } catch {
    // the switch still holds for this page's life
  }
  for (const notify of subscribers) notify();
}

function subscribe(callback: () => void): () => void {
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

export function useDevMode(): boolean {
  return useSyncExternalStore(subscribe, getDevMode);
}

/** Re-reads storage; for tests that set the stored value first. */
export function reloadDevModeForTests(): void {
  devMode = readStored();
}
